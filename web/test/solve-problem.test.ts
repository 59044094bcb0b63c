import { describe, expect, it } from "vitest";
import {
  NOT_A_PROBLEM,
  OMITTED_LINE,
  capProblemText,
  extractCode,
  extractSamples,
  isAnyAnswerProblem,
  longestCodeBlock,
  looksLikeQuiz,
  nonProblemQuestion,
  normalizeCaptureLines,
  parseStarter,
  stripStarter,
  unverifiableLanguage,
} from "../src/solve/problem";
import * as pages from "./fixtures/statements";

const fence = "```";
const block = (...l: string[]) => [fence, ...l, fence].join("\n");

describe("normalizeCaptureLines", () => {
  const long = "Given an array of integers"; // 26 characters
  it.each([
    ["trims, squeezes white space and drops empty lines", "  a \t  b  \r\n\n\t c \r   \n", "a b\nc"],
    ["keeps a repeated 19-character line every time", "1234567890123456789\nx\n1234567890123456789", "1234567890123456789\nx\n1234567890123456789"],
    ["drops the second copy of a 20-character line", "12345678901234567890\ny\n12345678901234567890", "12345678901234567890\ny"],
    ["drops a line that differs only in case and punctuation", `${long}\n3\nGIVEN an array, of integers!!`, `${long}\n3`],
    ["compares lines after squeezing their white space", `${long}\n  Given   an array  of integers `, long],
    [
      "a short line never counts as an earlier copy",
      "Sample Input 1:\n  Sample   Input :: 1 ::: ::",
      "Sample Input 1:\nSample Input :: 1 ::: ::",
    ],
  ])("%s", (_name, input, want) => {
    expect(normalizeCaptureLines(input)).toBe(want);
  });
});

describe("capProblemText", () => {
  it("passes a text of exactly the limit unchanged", () => {
    const text = "x".repeat(24_000);
    expect(capProblemText(text)).toBe(text);
  });

  it("keeps the first and last 12,000 characters of a longer text around the omission line", () => {
    const text = "h".repeat(12_000) + "m" + "t".repeat(12_000);
    expect(capProblemText(text)).toBe(`${"h".repeat(12_000)}\n${OMITTED_LINE}\n${"t".repeat(12_000)}`);
    expect(OMITTED_LINE).toBe("[… middle of the capture omitted …]");
  });

  it("never cuts a character outside the basic plane in half", () => {
    const text = "a".repeat(11_999) + "😀" + "b".repeat(100) + "😀" + "c".repeat(11_999);
    const capped = capProblemText(text);
    expect(capped.isWellFormed()).toBe(true);
    expect(capped.startsWith("a".repeat(11_999) + "\n")).toBe(true);
    expect(capped.endsWith("\n" + "c".repeat(11_999))).toBe(true);
  });
});

describe("looksLikeQuiz", () => {
  const options = "A. 12\nB. 15\nC. 18";
  it.each([
    ["three option lines", `What is 3 * 4?\n${options}`, true],
    ["options in parentheses and brackets", "Pick one\n(A) red\nB] green\n  C) blue", true],
    ["bare letters followed by an answer", "Which is prime?\nA 12\nB 13\nC 14", true],
    ["one line of inline options", "2 + 1 = ? A) 3 B) 5 C) 7", true],
    ["inline options with parentheses", "(A) cat (B) dog (C) cow", true],
    ["only two distinct option letters", "A. yes\nB. no\nA. yes", false],
    ["lower-case letters are no options", "a. 12\nb. 15\nc. 18", false],
    ["assignments are no option lines", "A = 5\nB = 6\nC = 7\nD = 8", false],
    ["operators after a bare letter are no options", "A + B\nC * D\nE / A", false],
    ["a bare-letter line of more than 61 characters after the letter", `A ${"x".repeat(62)}\nB ${"y".repeat(62)}\nC ${"z".repeat(62)}`, false],
    ["inline tokens must follow white space", "xA) 3 B) 5", false],
    ["a time limit makes it a problem", `Time  limit: 1 second\n${options}`, false],
    ["a memory limit makes it a problem", `memory limit per test\n${options}`, false],
    ["stdin makes it a problem", `Read from stdin.\n${options}`, false],
    ["an input heading makes it a problem", `### Sample Input\n${options}`, false],
    ["a bold output heading makes it a problem", `**Output**\n${options}`, false],
    ["an input line makes it a problem", `  input: n\n${options}`, false],
    ["a constraints line makes it a problem", `Constraints: n <= 10\n${options}`, false],
    ["plain prose", "Tell me about a time you disagreed with a colleague.", false],
  ])("%s", (_name, text, want) => {
    expect(looksLikeQuiz(text)).toBe(want);
  });
});

describe("nonProblemQuestion", () => {
  it.each([
    ["the marker, a colon and a question", `${NOT_A_PROBLEM}: What is a mutex?`, "What is a mutex?"],
    ["the marker on its own line", `  ${NOT_A_PROBLEM}\n1. What is 2 + 2?\nA. 3\nB. 4`, "1. What is 2 + 2?\nA. 3\nB. 4"],
    ["only the marker", NOT_A_PROBLEM, null],
    ["the marker with colons and white space only", `${NOT_A_PROBLEM} :: \n\t`, null],
    ["an unmarked quiz is the whole text", "\nWhich is largest?\nA. 1\nB. 2\nC. 3\n", "Which is largest?\nA. 1\nB. 2\nC. 3"],
    ["a coding problem", "Given n, print n squared.\nInput\n3\nOutput\n9", null],
    ["the marker later in the text does not count", `Solve this.\n${NOT_A_PROBLEM}: x`, null],
  ])("%s", (_name, text, want) => {
    expect(nonProblemQuestion(text)).toBe(want);
  });
});

describe("isAnyAnswerProblem", () => {
  it.each([
    ["If there are multiple answers, print any of them.", true],
    ["you may output\n any such array", true],
    ["REPORT ANY", true],
    ["Print any valid permutation.", true],
    ["there are multiple possible solutions", true],
    ["there may be multiple arrays", true],
    ["if several valid orders exist", true],
    ["If there are several solutions, choose one", true],
    ["print anything you like", false],
    ["there are many valid inputs", false],
    ["multiple test cases follow", false],
    ["if there are several test cases", false],
    ["print the answer", false],
  ])("%j → %s", (text, want) => {
    expect(isAnyAnswerProblem(text)).toBe(want);
  });
});

describe("extractSamples", () => {
  it.each([
    [
      "fenced blocks under Input and Output labels",
      ["Example 1", "Input:", block("3", "1 2 3   "), "**Output:**", block("6")].join("\n"),
      [{ input: "3\n1 2 3", output: "6" }],
    ],
    [
      "two fenced samples, the second input label closing the first",
      ["### Sample Input 1", block("1"), "### Sample Output 1", block("2"), "> Input 2", block("5"), "Output 2", block("10")].join("\n"),
      [
        { input: "1", output: "2" },
        { input: "5", output: "10" },
      ],
    ],
    ["an output block of three dots drops that sample", ["Input", block("3"), "Output", block("...")].join("\n"), []],
    ["an elided input line drops that sample", ["Input", block("3", " …… "), "Output", block("9")].join("\n"), []],
    [
      "a closing label ends a fenced sample",
      ["Input", block("4"), "Note", block("ignored"), "Output", block("8")].join("\n"),
      [],
    ],
    ["values on the label's line are no label", "Example 1:\nInput: 5 3\nOutput: 8\nExample 2:\nInput: 1 1\nOutput: 2", []],
    [
      "plain labelled lines, with copy buttons and a closing note",
      "Sample Input 1\nCopy\n3\n1 2 3\nSample Output 1\n  6  \nNote\nThe sum is 6.",
      [{ input: "3\n1 2 3", output: "6" }],
    ],
    ["labels glued to copy", "InputCopy\n2 2\nOutputCopy\n4", [{ input: "2 2", output: "4" }]],
    [
      "plain pass when the fences hold no labelled sample",
      `Use this:\n${block("int main() {}")}\nExamples\nInput\n7\nOutput\n49`,
      [{ input: "7", output: "49" }],
    ],
    ["a sample without output is dropped", "Input\n5\nConstraints\n1 <= n", []],
    [
      "a time limit after the last output is no part of it",
      "Sample Input 1\n3\nSample Output 1\n9\nSample Input 2\n4\nSample Output 2\n16\nTime limit: 1 second\nMemory limit: 256 MB",
      [
        { input: "3", output: "9" },
        { input: "4", output: "16" },
      ],
    ],
    [
      "decorated limits and format headings close a plain sample",
      "Input\n2\nOutput\n4\n**Memory  limit per test:** 256 megabytes\n5\nInput\n1\nOutput\n1\n### Input Format\nOne integer n.",
      [
        { input: "2", output: "4" },
        { input: "1", output: "1" },
      ],
    ],
    [
      "a limit line closes a fenced sample before the next block",
      ["Input", block("4"), "Output", block("8"), "Time Limit: 2 s", block("int main() {}")].join("\n"),
      [{ input: "4", output: "8" }],
    ],
    [
      "output that merely mentions time or a format stays output",
      "Input\n1\nOutput\ntime 12:30\nformat ok\nlimits: none",
      [{ input: "1", output: "time 12:30\nformat ok\nlimits: none" }],
    ],
  ])("%s", (_name, text, want) => {
    expect(extractSamples(text)).toEqual(want);
  });

  it("keeps the first ten samples only", () => {
    const text = Array.from({ length: 11 }, (_, i) => `Input\n${i}\nOutput\n${i * 2}`).join("\n");
    const samples = extractSamples(text);
    expect(samples).toHaveLength(10);
    expect(samples[9]).toEqual({ input: "9", output: "18" });
  });
});

describe("extractSamples on statements as copied from judges' pages", () => {
  const call = (input: string, output: string) => ({ input, output, call: true });
  it.each([
    [
      "format sections and the page's stream header are no samples",
      pages.codeforces,
      [
        { input: "2\n3\n1 1 2\n4\n5 5 5 5", output: "1\n2" },
        { input: "1\n1\n7", output: "0" },
      ],
    ],
    ["copy buttons on lines of their own", pages.codeforcesCopyLines, [{ input: "12", output: "144" }]],
    [
      "a label with a number and a copy button, and the explanation after an output",
      pages.atcoder,
      [
        { input: "3\n100 200 300", output: "600" },
        { input: "1\n1000", output: "1000" },
      ],
    ],
    [
      "numbered explanations end the output",
      pages.hackerrank,
      [
        { input: "6\n1 2 3 4 10 11", output: "31" },
        { input: "2\n7 8", output: "15" },
      ],
    ],
    [
      "the STDIN column of an input table",
      pages.hackerrankTest,
      [
        { input: "3\n1\n2\n4", output: "7" },
        { input: "2\n10\n0", output: "10" },
      ],
    ],
    [
      "examples given as a function's arguments",
      pages.leetcode,
      [call("nums = [1,4,2], k = 1", "1"), call("nums = [5,5,5], k = 0", "3")],
    ],
    [
      "an example given as calls on a class",
      pages.leetcodeDesign,
      [call('["Counter", "add", "add", "total"]\n[[], [3], [4], []]', "[null, null, null, 7]")],
    ],
    [
      "samples in a two-column table",
      pages.kattis,
      [
        { input: "3\n1 2 3", output: "6" },
        { input: "1\n5", output: "5" },
      ],
    ],
    [
      "numbered sample headings end the sample before them",
      pages.codechef,
      [
        { input: "2\n10 3\n5 5", output: "1\n0" },
        { input: "1\n7 10", output: "7" },
      ],
    ],
    [
      "plain numbered samples after plain format sections",
      pages.numbered,
      [
        { input: "aabbbc", output: "3" },
        { input: "z", output: "1" },
      ],
    ],
    [
      "a statement copied without its examples gives none",
      "Sum of Two\nInput\nThe only line holds two integers a and b.\nOutput\nPrint their sum.\n",
      [],
    ],
    [
      "a transcription that fences the input format as well as the samples",
      [
        "Input",
        "Input is given in the following format:",
        block("N", "A_1 A_2 … A_N"),
        "Output",
        "Print the total.",
        "Sample Input 1",
        block("3", "1 2 3"),
        "Sample Output 1",
        block("6"),
      ].join("\n"),
      [{ input: "3\n1 2 3", output: "6" }],
    ],
  ])("%s", (_name, text, want) => {
    expect(extractSamples(text)).toEqual(want);
  });
});

describe("parseStarter and stripStarter", () => {
  const statement = "Count the islands in a grid.\n\nExample: grid = [[1]] -> 1";
  const editor = "class Solution:\n    def islands(self, grid):\n        pass";
  it.each([
    [
      "the transcription form",
      `${statement}\n\nLANGUAGE: Python3\nSTARTER CODE:\n${fence}python\n${editor}\n${fence}\n`,
      { lang: "Python3", starter: editor },
    ],
    [
      "an empty line between label and fence",
      `${statement}\nLANGUAGE: Java\nSTARTER CODE:\n\n${fence}\n${editor}\n${fence}`,
      { lang: "Java", starter: editor },
    ],
    ["a lower-case language line", `${statement}\nlanguage: python`, { lang: "python", starter: "" }],
    ["a bold language line with a full stop", `${statement}\n**LANGUAGE:** C++.`, { lang: "C++", starter: "" }],
    [
      "quoted and bold labels",
      `${statement}\n> - _Language:_ Go\n> **STARTER CODE:** \n${fence}go\nfunc islands(g [][]int) int {\n}\n${fence}`,
      { lang: "Go", starter: "func islands(g [][]int) int {\n}" },
    ],
    ["prose between the label and the fence", `STARTER CODE:\nsee below\n${fence}\nx\n${fence}`, { lang: "", starter: "" }],
    ["no editor", statement, { lang: "", starter: "" }],
  ])("%s", (_name, text, want) => {
    expect(parseStarter(text)).toEqual(want);
  });

  it("strips the language line and the labelled block, squeezing the blank lines left behind", () => {
    const text = `${statement}\n\n\nLANGUAGE: Python3\n\nSTARTER CODE:\n${fence}python\n${editor}\n${fence}\n\n\n\nFollow-up: O(1) space?\n`;
    expect(stripStarter(text)).toBe(`${statement}\n\nFollow-up: O(1) space?`);
  });
});

describe("longestCodeBlock and extractCode", () => {
  const cpp = `${fence}cpp\nint main() { return 0; }\n${fence}`;
  const py = `${fence}python\nn = int(input())\nfor i in range(n):\n    print(i * i)\n${fence}`;
  it("returns the longest block with its fences", () => {
    expect(longestCodeBlock(`Short:\n${cpp}\nLong:\n${py}\nDone`)).toBe(py);
    expect(longestCodeBlock("no code here")).toBe("");
    const twin = cpp.replace("main", "mian");
    expect(longestCodeBlock(`${twin}\n${cpp}`)).toBe(twin);
  });

  it.each([
    ["the longer block fenced python", `${cpp}\n\n${py}`, { code: "n = int(input())\nfor i in range(n):\n    print(i * i)\n", lang: "python" }],
    ["a py fence wins over #include", `${fence} Py3\n#include <x>\nx = 1\n${fence}  `, { code: "#include <x>\nx = 1\n", lang: "python" }],
    ["an untagged def", `${fence}\ndef solve():\n    return 1\n${fence}`, { code: "def solve():\n    return 1\n", lang: "python" }],
    ["an untagged print(", `${fence}\nprint(42)\n${fence}`, { code: "print(42)\n", lang: "python" }],
    ["#include outweighs print(", `${fence}\n#include <cstdio>\n// print(x)\ndef \n${fence}`, { code: "#include <cstdio>\n// print(x)\ndef \n", lang: "cpp" }],
    ["def inside a word is no Python", `${fence}\n#define undef 1\nint a;\n${fence}`, { code: "#define undef 1\nint a;\n", lang: "cpp" }],
    ["printf is no print(", `${fence}c\nprintf("%d", 1);\n${fence}`, { code: 'printf("%d", 1);\n', lang: "cpp" }],
    ["a blank block", `${fence}python\n   \n${fence}`, null],
    ["no fences", "Just prose, print(1) and def f.", null],
  ])("%s", (_name, reply, want) => {
    expect(extractCode(reply)).toEqual(want);
  });
});

describe("unverifiableLanguage", () => {
  it.each([
    ["a java fence", `${fence}java\nclass A { void print() {} }\n${fence}`, "", "java"],
    ["a javascript fence despite a python preference", `${fence}JavaScript\nconsole.log(1)\n${fence}`, "Python", "javascript"],
    ["a c++ fence despite a Rust preference", `${fence}c++\nint main(){}\n${fence}`, "Rust", ""],
    ["a python fence", `${fence}python3\nprint(1)\n${fence}`, "", ""],
    ["an untagged block under a Go preference", `${fence}\nfunc main() {}\n${fence}`, "Go", "Go"],
    ["an untagged block with #include under a Go preference", `${fence}\n#include <cstdio>\n${fence}`, "Go", ""],
    ["an untagged block without a preference", `${fence}\nint main() {}\n${fence}`, "", ""],
    ["an untagged block under C++", `${fence}\nint main() {}\n${fence}`, "C++", ""],
    ["no code", "prose", "Java", ""],
  ])("%s", (_name, reply, preferred, want) => {
    expect(unverifiableLanguage(reply, preferred)).toBe(want);
  });
});
