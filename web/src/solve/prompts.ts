// The request texts of the solve workflow, one function per prompt. Pieces are joined by one line
// break; "" between two pieces makes the blank line.
import {
  FAILED_MARKER,
  PROBLEM_TEXT_LIMIT,
  fitProblem,
  parseStarter,
  problemProper,
  stripStarter,
  type StarterInfo,
} from "./problem";

// What verify_solution answers.
export interface VerifyReport {
  passed: number;
  total: number;
  note: string;
  fail_input: string;
  fail_expected: string;
  fail_got: string;
}

export type Verdict = "TLE" | "WA" | "RTE";

const lines = (...pieces: string[]) => pieces.join("\n");

const NO_REFUSAL = "Never refuse, never apologize, never answer in prose only — the fenced code block is required.";

const CODE_RULES =
  "Correctness first: guard every container access, handle empty inputs, and define helpers at the top level. " +
  "Read input and write output exactly as specified, and never block waiting for input that will not arrive. " +
  "For an interactive problem, flush after every line (Python: print(..., flush=True); C++: endl / fflush) " +
  "or you get Idleness Limit Exceeded. Use fast I/O. " +
  'Write the whole program in ONE language — for example, the C++ line "if (!(cin >> n)) return;" in a Python file is a compile error.';

export function ocrCleanupPrompt(text: string): string {
  return lines(
    "This is the raw OCR text of a coding problem from my screen. It may be garbled or repeat headers from stacked screenshots.",
    "",
    text,
    "",
    "Restate the problem cleanly and completely. Do NOT solve it. Include, verbatim where given: the task, every constraint and numeric limit, the input/output format, and every worked example with its exact numbers. If part is unreadable, keep the raw text for that part rather than guessing.",
  );
}

export const VISION_TRANSCRIBE_PROMPT =
  "Transcribe the coding problem shown in the attached screenshot EXACTLY. " +
  "Output the full problem statement, every constraint and numeric limit, the input/output format, and every example or sample input and output verbatim inside fenced code blocks, copying digits, spacing and line breaks exactly; never normalise anything and never fix apparent typos. " +
  "Transcribe only: do not solve the problem and add no commentary. " +
  'Mark any part that is cut off or unreadable as "[unreadable]" rather than guessing. ' +
  'Examples written inline after a label (for example "Input: V = 5, E = 5, edges[][] = [[0, 2], [0, 3]]" followed by "Output: 3") are data: copy each such line complete and character for character, with every bracket, comma and space — never summarise, abbreviate or reformat it — and copy the Explanation line too when there is one. ' +
  'If the screenshot also shows a code editor with starter code, capture it after the statement in exactly this form: a line "LANGUAGE: <the language selected in the editor\'s dropdown, verbatim>", then a line "STARTER CODE:" followed by a fenced code block holding the editor\'s contents exactly (every class, function signature, parameter name and comment, including code the candidate has already typed). ' +
  "Never invent, complete or correct that code; if the editor holds only a signature, give just the signature; leave both lines out only when no editor is visible. " +
  "Exception: if the screenshot holds no programming problem that asks for code to be written (a chat or typed question, a discussion, or a quiz of aptitude, multiple-choice or short-answer questions: arithmetic, reasoning, verbal, general knowledge), output the single line NOT_A_PROBLEM followed by the question or questions that need answering, verbatim and numbered as shown, each with all of its options: for a chat or discussion the most recent question or message, for a quiz page every visible question.";

export function solvePrompt(problem: string, preferredLang: string): string {
  const info = parseStarter(problem);
  if (info.starter) return functionCompletionPrompt(stripStarter(problem), info);
  let language = preferredLang.trim();
  if (info.lang) {
    language = info.lang;
    problem = stripStarter(problem);
  }
  const write = language
    ? `Write it in ${language}. `
    : "Write the main solution in C++ (fastest — least likely to TLE) and state the language on its first line. ";
  return lines(
    "Solve this competitive-programming / coding-interview problem. An interviewer grades the ANALYSIS as much as the code — cover every section below, do not jump straight to the solution.",
    "",
    problem,
    "",
    "Answer in this exact order, each under its own bold header:",
    "1. **Restate** — one line in your own words, so that a misread is caught early.",
    "2. **Brute force** — the simplest correct idea with its time and space complexity, and one line on why it is too slow at the largest input (or that it already fits).",
    "3. **Optimal approach** — the efficient idea: the key insight or data structure, why it is correct, its time and space complexity, and confirm that it fits the constraints and the time limit (a too-slow solution gets TLE).",
    `4. **Code** — the complete runnable solution as a fenced code block. ${CODE_RULES} ${write}` +
      "Then a SECOND fenced block with a complete Python 3 version (skip only if the main solution is already Python; note Python may TLE where C++ passes).",
    "5. **Edge cases** — a bullet list of tricky inputs: empty, single element, all equal, min and max values, negatives, duplicates, integer overflow, off-by-one boundaries — one clause each on how the code handles it.",
    "6. **Dry run** — trace the code on every sample input and confirm the output matches exactly; if a sample fails or the code would not compile, fix the code above before answering.",
    NO_REFUSAL,
    "Write mathematics as plain text (666 ÷ 6 ÷ 3, O(n log n), 1 ≤ i ≤ n), never as LaTeX (no $…$, no \\(…\\), no \\div, \\times, \\le or \\frac): the display renders Markdown only, so LaTeX would show as raw symbols.",
  );
}

export function functionCompletionPrompt(problem: string, info: StarterInfo): string {
  const lang = info.lang || "the language of the starter code below";
  return lines(
    "Solve this coding problem by COMPLETING THE GIVEN FUNCTION. This is a function-implementation judge, not a stdin/stdout judge: your answer is pasted straight into the editor below, so it must fit that template exactly.",
    "",
    problem,
    "",
    `The editor's language is ${lang}. The editor currently contains:`,
    "",
    "```",
    info.starter,
    "```",
    "",
    "HARD REQUIREMENTS — a violation of any of these cannot be submitted:",
    `1. Write in ${lang} and in no other language; add no second-language version.`,
    "2. Keep the class name, function name, parameter names, parameter order and return type exactly — no renaming, no reordering, no added or removed parameters.",
    "3. Write no main function, read no stdin and print nothing (unless the given function's own body already prints); return the value the signature promises — the site's driver calls the function and checks the returned value.",
    "4. Reproduce the whole editor content (imports, class, signature, any helper of the template) with the implementation filled in, so that it can be pasted over the editor; define helpers inside the given class or nested in the function, never at a scope the template lacks.",
    "5. Use the given parameters and assume no other input shape.",
    "Answer in this order, each under its own bold header:",
    "1. **Restate** — one line, including what the function receives and returns.",
    "2. **Approach** — the algorithm, the key insight, why it is correct, its complexity, and its fit to the constraints.",
    `3. **Code** — ONE fenced block in ${lang} holding the complete editor content, ready to paste.`,
    "4. **Edge cases** — empty, single element, disconnected, all equal, min/max values, duplicates, self-loops, overflow — one clause each.",
    "5. **Dry run** — trace every example of the statement as function arguments (not stdin), confirm the returned values, and fix the code if one fails.",
    NO_REFUSAL,
    "Write mathematics as plain text (O(V + E), 1 ≤ V ≤ 10^5), never as LaTeX (no $…$, no \\(…\\), no \\le or \\frac — the display renders markdown only).",
  );
}

export function planPrompt(problem: string): string {
  return lines(
    "Coding problem:",
    "",
    problem,
    "",
    "Give the plan ONLY — exactly these sections:",
    "1. Restate — one line.",
    "2. Approach — brute force, then the optimal idea and why it works.",
    "3. Complexity — time/space of the optimal approach; confirm it fits the constraints and time limit (if it would TLE at the largest input, pick a faster one).",
    "Do NOT write code yet.",
  );
}

// Only the preference names the language here; a LANGUAGE line of the problem is not consulted.
export function solutionPrompt(problem: string, plan: string, preferredLang: string): string {
  const language = preferredLang.trim();
  const write = language
    ? `Write it in ${language}. `
    : "Write it in C++ (fastest) and state the language on the first line. ";
  return lines(
    "Coding problem:",
    "",
    problem,
    "",
    "Planned approach:",
    plan,
    "",
    `Now the complete runnable solution as a fenced code block. ${CODE_RULES} Pick an algorithm whose complexity fits the time limit. ${write}` +
      "Then a SECOND fenced block with a Python 3 version (skip if the first is Python). Trace it on every sample before answering; the fenced code block is required.",
  );
}

export function reviewPrompt(problem: string, codeBlock: string): string {
  return lines(
    "Coding problem:",
    "",
    problem,
    "",
    "Candidate solution:",
    codeBlock,
    "",
    "Check it COMPILES (single language, no mixed syntax), then run each sample and confirm the output matches; check edge cases (empty, min/max, off-by-one, overflow). Do NOT rewrite the code. List each concrete bug one per line with the failing input. If it compiles and every sample matches, reply exactly: verified — no issues.",
  );
}

export function fixPrompt(problem: string, codeBlock: string, review: string): string {
  return lines(
    "Coding problem:",
    "",
    problem,
    "",
    "Current solution:",
    codeBlock,
    "",
    "A reviewer found these issues:",
    review,
    "",
    "Fix every issue and output the corrected, complete, runnable solution as one fenced code block — the final answer. After the code, one line per fix.",
  );
}

function failureText(report: VerifyReport, anyAnswer: boolean): string {
  if (!report.fail_got) return `The failure was: ${report.note}. Fix it.`;
  if (anyAnswer) {
    return lines(
      "This problem accepts ANY valid answer, so your values do not have to match the sample's. The DECISION does: whether the answer is possible at all (YES/NO/Impossible) is fixed by the input, and yours disagrees.",
      "",
      "Input:",
      report.fail_input,
      "",
      "One valid answer (of possibly many):",
      report.fail_expected,
      "",
      "Your program printed:",
      report.fail_got,
      "",
      "Do NOT try to reproduce the sample's exact values. Find why your program reaches a different DECISION and fix that.",
    );
  }
  return lines(
    "It produced the WRONG ANSWER on this test:",
    "",
    "Input:",
    report.fail_input,
    "",
    "Expected output:",
    report.fail_expected,
    "",
    "Your program printed:",
    report.fail_got,
    "",
    "Find the specific bug that causes this and fix it.",
  );
}

export function verifyRepairPrompt(
  problem: string,
  code: string,
  lang: string,
  report: VerifyReport,
  anyAnswer: boolean,
): string {
  return lines(
    "Your solution to this problem is INCORRECT.",
    "",
    problem,
    "",
    `Your current ${lang} code:`,
    "```" + lang,
    code.replace(/\n+$/, ""),
    "```",
    "",
    failureText(report, anyAnswer),
    "",
    `Output the corrected COMPLETE program as ONE fenced ${lang} code block. Keep the same language. No prose, no apology — just the fixed program.`,
  );
}

export const VERDICT_INSTRUCTIONS: Readonly<Record<Verdict, string>> = {
  WA: "The verdict is WRONG ANSWER on a late test — earlier tests passed, so a case or edge condition is mishandled. Find the logical flaw (overflow, boundary, duplicate counting, off-by-one, a missed case), state it in one line, then output the corrected complete program.",
  TLE:
    "The verdict is TIME LIMIT EXCEEDED on a late test — earlier tests passed, so the logic is right but the ALGORITHM is too slow. " +
    "Do NOT micro-optimise the code above: no fast-IO tweaks, no pragmas, no constant shaving. " +
    "Re-read the constraints and derive the asymptotic complexity the limits actually admit (small limits on ONE dimension usually name the intended approach). " +
    "Design a fundamentally faster algorithm, state its complexity, then output the complete program.",
  RTE:
    "The verdict is RUNTIME ERROR — the program CRASHES on a test. " +
    "Hunt the crash in this order of likelihood: " +
    "(1) containers sized for the samples instead of the stated limits, or an index that can exceed its array; " +
    "(2) global or static state not reset between test cases of a multi-test problem (a crash on test 2 after test 1 passes is almost always this); " +
    "(3) recursion deeper than the stack allows (convert it to iteration or an explicit stack); " +
    "(4) division or modulo by zero on an edge input; " +
    "(5) reading input in the wrong shape or count. " +
    "State the crash cause in one line, then output the corrected complete program.",
};

function escalation(count: number): string {
  return `${count} DIFFERENT solutions have now been rejected for this problem. Do not patch those attempts again — the approach itself is what keeps failing. State in one line why the previous approach is fundamentally wrong, commit to a DIFFERENT algorithm or data structure, and write that instead. Returning a program equivalent to any attempt above counts as a failure.`;
}

// The retry text is the problem proper plus one failure block. An earlier retry's block is
// dropped rather than nested (the rejected list already carries every attempt), so the text
// does not grow with each retry. The problem proper is shortened, when needed, so that the
// whole stays within the cap, or at least so that the marker stays in the half a later cap
// keeps: the workflow finds the problem proper and its samples by that marker.
export function retryPrompt(lastProblem: string, rejected: readonly string[], verdict: Verdict): string {
  const attempts = rejected.map((code, i) => `Rejected attempt ${i + 1} (do NOT reproduce this):\n${code}`);
  const block = [FAILED_MARKER, ...attempts, VERDICT_INSTRUCTIONS[verdict]];
  if (rejected.length >= 2) block.push(escalation(rejected.length));
  const failure = block.join("\n\n");
  const room = Math.max(PROBLEM_TEXT_LIMIT - 2 - failure.length, PROBLEM_TEXT_LIMIT / 2 - 2 - FAILED_MARKER.length);
  const proper = fitProblem(problemProper(lastProblem).trimEnd(), room);
  return `${proper}\n\n${failure}`;
}
