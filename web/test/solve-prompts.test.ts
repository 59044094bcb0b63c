import { describe, expect, it } from "vitest";
import {
  FAILED_MARKER,
  PROBLEM_TEXT_LIMIT,
  capProblemText,
  extractSamples,
  parseStarter,
  problemProper,
  stripStarter,
} from "../src/solve/problem";
import {
  VERDICT_INSTRUCTIONS,
  VISION_TRANSCRIBE_PROMPT,
  fixPrompt,
  functionCompletionPrompt,
  ocrCleanupPrompt,
  planPrompt,
  retryPrompt,
  reviewPrompt,
  solutionPrompt,
  solvePrompt,
  verifyRepairPrompt,
  type VerifyReport,
} from "../src/solve/prompts";

const fence = "```";
const PROBLEM = "Given n, print n squared.\n\nInput\n3\nOutput\n9";
const CODE = `${fence}python\nprint(int(input()) ** 2)\n${fence}`;

// Every fragment in order, each found after the previous one.
function expectInOrder(text: string, fragments: string[]) {
  let at = 0;
  for (const f of fragments) {
    const found = text.indexOf(f, at);
    expect(found, `missing or out of order: ${f}`).toBeGreaterThanOrEqual(0);
    at = found + f.length;
  }
}

const MATH_RULE = ["666 ÷ 6 ÷ 3", "O(n log n)", "1 ≤ i ≤ n", "$…$", "\\(…\\)", "\\div", "\\times", "\\le", "\\frac", "Markdown only"];
const CODE_RULES = [
  "guard every container access",
  "empty inputs",
  "helpers at the top level",
  "exactly as specified",
  "never block",
  "(Python: print(..., flush=True); C++: endl / fflush)",
  "Idleness Limit Exceeded",
  "fast I/O",
];

describe("prompts with a fixed wording", () => {
  it.each([
    [
      "OCR clean-up",
      ocrCleanupPrompt("RAW\nTEXT"),
      "This is the raw OCR text of a coding problem from my screen. It may be garbled or repeat headers from stacked screenshots.\n\nRAW\nTEXT\n\nRestate the problem cleanly and completely. Do NOT solve it. Include, verbatim where given: the task, every constraint and numeric limit, the input/output format, and every worked example with its exact numbers. If part is unreadable, keep the raw text for that part rather than guessing.",
    ],
    [
      "plan",
      planPrompt("P"),
      "Coding problem:\n\nP\n\nGive the plan ONLY — exactly these sections:\n1. Restate — one line.\n2. Approach — brute force, then the optimal idea and why it works.\n3. Complexity — time/space of the optimal approach; confirm it fits the constraints and time limit (if it would TLE at the largest input, pick a faster one).\nDo NOT write code yet.",
    ],
    [
      "review",
      reviewPrompt("P", CODE),
      `Coding problem:\n\nP\n\nCandidate solution:\n${CODE}\n\nCheck it COMPILES (single language, no mixed syntax), then run each sample and confirm the output matches; check edge cases (empty, min/max, off-by-one, overflow). Do NOT rewrite the code. List each concrete bug one per line with the failing input. If it compiles and every sample matches, reply exactly: verified — no issues.`,
    ],
    [
      "fix",
      fixPrompt("P", CODE, "Bug: n = 0"),
      `Coding problem:\n\nP\n\nCurrent solution:\n${CODE}\n\nA reviewer found these issues:\nBug: n = 0\n\nFix every issue and output the corrected, complete, runnable solution as one fenced code block — the final answer. After the code, one line per fix.`,
    ],
  ])("%s", (_name, prompt, want) => {
    expect(prompt).toBe(want);
  });
});

describe("verifyRepairPrompt", () => {
  const report = (over: Partial<VerifyReport>): VerifyReport => ({
    passed: 1,
    total: 2,
    note: "",
    fail_input: "3",
    fail_expected: "9",
    fail_got: "6",
    ...over,
  });
  const head = `Your solution to this problem is INCORRECT.\n\nP\n\nYour current python code:\n${fence}python\nprint(1)\n${fence}\n\n`;
  const tail = "\n\nOutput the corrected COMPLETE program as ONE fenced python code block. Keep the same language. No prose, no apology — just the fixed program.";
  it.each([
    [
      "a wrong answer",
      report({}),
      false,
      "It produced the WRONG ANSWER on this test:\n\nInput:\n3\n\nExpected output:\n9\n\nYour program printed:\n6\n\nFind the specific bug that causes this and fix it.",
    ],
    [
      "a different decision on an any-answer problem",
      report({ fail_expected: "YES\n1 2", fail_got: "NO" }),
      true,
      "This problem accepts ANY valid answer, so your values do not have to match the sample's. The DECISION does: whether the answer is possible at all (YES/NO/Impossible) is fixed by the input, and yours disagrees.\n\nInput:\n3\n\nOne valid answer (of possibly many):\nYES\n1 2\n\nYour program printed:\nNO\n\nDo NOT try to reproduce the sample's exact values. Find why your program reaches a different DECISION and fix that.",
    ],
    ["a failure without output", report({ passed: 0, fail_got: "", note: "compile error: line 3" }), true, "The failure was: compile error: line 3. Fix it."],
  ])("%s", (_name, r, anyAnswer, failure) => {
    expect(verifyRepairPrompt("P", "print(1)\n", "python", r, anyAnswer)).toBe(head + failure + tail);
  });
});

describe("solvePrompt", () => {
  it.each([
    ["the preferred language", PROBLEM, "Rust", "Write it in Rust. Then a SECOND fenced block"],
    [
      "C++ when nothing is known",
      PROBLEM,
      "",
      "Write the main solution in C++ (fastest — least likely to TLE) and state the language on its first line. Then a SECOND fenced block",
    ],
    ["the problem's language line over the preference", `${PROBLEM}\nLANGUAGE: Kotlin`, "Rust", "Write it in Kotlin. Then a SECOND"],
  ])("names %s", (_name, problem, preferred, sentence) => {
    const prompt = solvePrompt(problem, preferred);
    expect(prompt).toContain(sentence);
    expect(prompt).toContain(
      "Then a SECOND fenced block with a complete Python 3 version (skip only if the main solution is already Python; note Python may TLE where C++ passes).",
    );
    expect(prompt).not.toContain("LANGUAGE:");
  });

  it("lays out the problem, six sections and the closing rules in order", () => {
    const prompt = solvePrompt(PROBLEM, "");
    expect(prompt.startsWith(
      "Solve this competitive-programming / coding-interview problem. An interviewer grades the ANALYSIS as much as the code — cover every section below, do not jump straight to the solution.\n\n" +
        PROBLEM +
        "\n\nAnswer in this exact order, each under its own bold header:\n",
    )).toBe(true);
    expectInOrder(prompt, [
      "Restate",
      "Brute force",
      "time and space complexity",
      "too slow at the largest input",
      "Optimal approach",
      "constraints",
      "TLE",
      "Code",
      "fenced code block",
      ...CODE_RULES,
      'the C++ line "if (!(cin >> n)) return;" in a Python file is a compile error',
      "Write the main solution in C++",
      "Edge cases",
      "empty, single element, all equal, min and max values, negatives, duplicates, integer overflow, off-by-one boundaries",
      "Dry run",
      "every sample input",
      "would not compile",
      "Never refuse, never apologize, never answer in prose only — the fenced code block is required.",
      ...MATH_RULE,
    ]);
  });

  it("hands a problem with starter code to the function-completion prompt", () => {
    const problem = `Sum two numbers.\n\nLANGUAGE: Java\nSTARTER CODE:\n${fence}java\nclass Solution {\n    int add(int a, int b) {\n    }\n}\n${fence}`;
    const info = parseStarter(problem);
    expect(solvePrompt(problem, "Python")).toBe(functionCompletionPrompt("Sum two numbers.", info));
  });
});

describe("functionCompletionPrompt", () => {
  const starter = "def add(a, b):\n    pass";
  it("shows the editor in a bare fence and binds every rule to the editor's language", () => {
    const prompt = functionCompletionPrompt("Sum two numbers.", { lang: "Python3", starter });
    expect(prompt.startsWith(
      "Solve this coding problem by COMPLETING THE GIVEN FUNCTION. This is a function-implementation judge, not a stdin/stdout judge: your answer is pasted straight into the editor below, so it must fit that template exactly.\n\n" +
        "Sum two numbers.\n\nThe editor's language is Python3. The editor currently contains:\n\n" +
        `${fence}\n${starter}\n${fence}\n\nHARD REQUIREMENTS — a violation of any of these cannot be submitted:\n1. Write in Python3`,
    )).toBe(true);
    expectInOrder(prompt, [
      "no second-language version",
      "class name, function name, parameter names, parameter order and return type",
      "no main function",
      "stdin",
      "return the value the signature promises",
      "driver calls the function",
      "whole editor content (imports, class, signature, any helper of the template)",
      "inside the given class or nested in the function",
      "5. Use the given parameters and assume no other input shape.",
      "Answer in this order, each under its own bold header:",
      "Restate",
      "receives and returns",
      "Approach",
      "Code",
      "ONE fenced block in Python3",
      "Edge cases",
      "empty, single element, disconnected, all equal, min/max values, duplicates, self-loops, overflow",
      "Dry run",
      "function arguments",
      "Never refuse, never apologize, never answer in prose only — the fenced code block is required.",
      "O(V + E)",
      "1 ≤ V ≤ 10^5",
      "$…$",
      "\\(…\\)",
      "\\le",
      "\\frac",
      "markdown only",
    ]);
  });

  it("falls back to the starter code's own language", () => {
    const prompt = functionCompletionPrompt("P", { lang: "", starter });
    expect(prompt).toContain("The editor's language is the language of the starter code below. The editor currently contains:");
    expect(prompt).toContain("ONE fenced block in the language of the starter code below");
  });
});

describe("solutionPrompt", () => {
  it.each([
    ["the preference", "Go", "Write it in Go. Then a SECOND fenced block"],
    ["C++ without one, whatever the problem's language line says", "", "Write it in C++ (fastest) and state the language on the first line. Then a SECOND fenced block"],
  ])("names %s", (_name, preferred, sentence) => {
    const prompt = solutionPrompt(`${PROBLEM}\nLANGUAGE: Java`, "Square it.", preferred);
    expect(prompt.startsWith(`Coding problem:\n\n${PROBLEM}\nLANGUAGE: Java\n\nPlanned approach:\nSquare it.\n\nNow the complete runnable solution as a fenced code block.`)).toBe(true);
    expectInOrder(prompt, [...CODE_RULES, "ONE language", "complexity fits the time limit", sentence]);
    expect(prompt.endsWith(
      "Then a SECOND fenced block with a Python 3 version (skip if the first is Python). Trace it on every sample before answering; the fenced code block is required.",
    )).toBe(true);
  });
});

describe("VISION_TRANSCRIBE_PROMPT", () => {
  it("is one paragraph carrying every rule, example and form", () => {
    expect(VISION_TRANSCRIBE_PROMPT.startsWith("Transcribe the coding problem shown in the attached screenshot EXACTLY.")).toBe(true);
    expect(VISION_TRANSCRIBE_PROMPT).not.toContain("\n");
    expectInOrder(VISION_TRANSCRIBE_PROMPT, [
      "every constraint and numeric limit",
      "input/output format",
      "verbatim inside fenced code blocks",
      "never normalise",
      "typos",
      "do not solve",
      "no commentary",
      "[unreadable]",
      '"Input: V = 5, E = 5, edges[][] = [[0, 2], [0, 3]]" followed by "Output: 3"',
      "every bracket, comma and space",
      "Explanation line",
      '"LANGUAGE: <the language selected in the editor\'s dropdown, verbatim>"',
      '"STARTER CODE:"',
      "including code the candidate has already typed",
      "Never invent, complete or correct that code",
      "only a signature",
      "no editor is visible",
      "arithmetic, reasoning, verbal, general knowledge",
      "NOT_A_PROBLEM",
      "numbered as shown",
      "the most recent question or message",
      "every visible question",
    ]);
  });

  it("asks for the form that parseStarter reads back", () => {
    const transcription = `Add two numbers.\n\nLANGUAGE: C++\nSTARTER CODE:\n${fence}cpp\nint add(int a, int b) {\n}\n${fence}`;
    expect(parseStarter(transcription)).toEqual({ lang: "C++", starter: "int add(int a, int b) {\n}" });
    expect(stripStarter(transcription)).toBe("Add two numbers.");
  });
});

describe("VERDICT_INSTRUCTIONS", () => {
  it.each([
    [
      "WA",
      [
        "The verdict is WRONG ANSWER on a late test — earlier tests passed, so a case or edge condition is mishandled. Find the logical flaw (overflow, boundary, duplicate counting, off-by-one, a missed case), state it in one line, then output the corrected complete program.",
      ],
    ],
    [
      "TLE",
      [
        "The verdict is TIME LIMIT EXCEEDED on a late test — earlier tests passed, so the logic is right but the ALGORITHM is too slow.",
        "no fast-IO tweaks",
        "no pragmas",
        "no constant shaving",
        "re-read the constraints",
        "asymptotic complexity",
        "ONE dimension",
        "fundamentally faster algorithm",
        "complexity",
        "complete program",
      ],
    ],
    [
      "RTE",
      [
        "The verdict is RUNTIME ERROR — the program CRASHES on a test.",
        "order of likelihood",
        "(1) containers sized for the samples instead of the stated limits",
        "exceed its array",
        "(2) global or static state not reset between test cases",
        "a crash on test 2 after test 1 passes is almost always this",
        "(3) recursion deeper than the stack allows",
        "explicit stack",
        "(4) division or modulo by zero",
        "(5) reading input in the wrong shape or count",
        "crash cause in one line",
        "corrected complete program",
      ],
    ],
  ] as const)("%s", (verdict, fragments) => {
    const text = VERDICT_INSTRUCTIONS[verdict];
    expect(text.startsWith(fragments[0])).toBe(true);
    expectInOrder(text.toLowerCase(), fragments.map((f) => f.toLowerCase()));
  });
});

describe("retryPrompt", () => {
  const first = `${fence}cpp\nint main() { slow(); }\n${fence}`;
  const second = `${fence}cpp\nint main() { faster(); }\n${fence}`;
  const attempt = (n: number, code: string) => `Rejected attempt ${n} (do NOT reproduce this):\n${code}`;
  const escalation =
    "2 DIFFERENT solutions have now been rejected for this problem. Do not patch those attempts again — the approach itself is what keeps failing. State in one line why the previous approach is fundamentally wrong, commit to a DIFFERENT algorithm or data structure, and write that instead. Returning a program equivalent to any attempt above counts as a failure.";

  it("appends the marker, the rejected code and the verdict to the problem", () => {
    expect(retryPrompt(PROBLEM, [first], "TLE")).toBe(
      `${PROBLEM}\n\n${FAILED_MARKER}\n\n${attempt(1, first)}\n\n${VERDICT_INSTRUCTIONS.TLE}`,
    );
  });

  it("rebuilds a second retry from the problem proper, listing every attempt from 1 and escalating", () => {
    const earlier = retryPrompt(PROBLEM, [first], "TLE");
    const again = retryPrompt(earlier, [first, second], "WA");
    expect(again).toBe(
      `${PROBLEM}\n\n${FAILED_MARKER}\n\n${attempt(1, first)}\n\n${attempt(2, second)}\n\n${VERDICT_INSTRUCTIONS.WA}\n\n${escalation}`,
    );
    expect(again.split(FAILED_MARKER)).toHaveLength(2);
    expect(problemProper(again)).toBe(`${PROBLEM}\n\n`);
    expect(extractSamples(problemProper(again))).toEqual([{ input: "3", output: "9" }]);
  });

  it("does not grow when the same list is retried again and again", () => {
    let text = PROBLEM;
    const lengths: number[] = [];
    for (let i = 0; i < 5; i++) {
      text = capProblemText(retryPrompt(text, [first, second], "RTE"));
      lengths.push(text.length);
    }
    expect(new Set(lengths).size).toBe(1);
  });

  it.each([
    ["a long problem and a short failure block", 30_000, [first]],
    ["a problem at the cap and a failure block longer than half the cap", PROBLEM_TEXT_LIMIT, [first, "x".repeat(8_000), "y".repeat(8_000)]],
  ])("keeps the marker and the verdict through the cap for %s", (_name, size, rejected) => {
    const problem = capProblemText(`Sample Input\n4\nSample Output\n16\nNote\n${"statement ".repeat(size / 10)}`);
    const text = capProblemText(retryPrompt(problem, rejected, "WA"));
    expect(text).toContain(FAILED_MARKER);
    expect(text.endsWith(VERDICT_INSTRUCTIONS.WA + (rejected.length > 1 ? `\n\n${escalation.replace("2 ", `${rejected.length} `)}` : ""))).toBe(true);
    expect(extractSamples(problemProper(text))).toEqual([{ input: "4", output: "16" }]);
    expect(problemProper(text)).not.toContain("Rejected attempt");
  });
});
