import { describe, expect, it } from "vitest";
import {
  cleanLegReply,
  compareProviders,
  usesProvider,
  legCapMs,
  legSection,
  prepareProblem,
  renderBoard,
  Status,
} from "../src/solve/board";
import { asTraits } from "../src/frame/providers";
import { FAILED_MARKER } from "../src/solve/problem";
import * as pages from "./fixtures/statements";

const fence = "```";
const SAMPLES = `Sum two numbers.\n\nInput\n${fence}\n1 2\n${fence}\nOutput\n${fence}\n3\n${fence}\n`;

describe("providers and caps", () => {
  it("races the main provider then each backup's, empty ones dropped, each once", () => {
    const backups = [
      { provider: "groq", model: "a" },
      { provider: "", model: "x" },
      { provider: "gemini", model: "b" },
      { provider: "nvidia", model: "" },
    ];
    expect(compareProviders({ mode: "auto", cloudProvider: "gemini", cloudBackups: backups })).toEqual(["gemini", "groq", "nvidia"]);
    expect(compareProviders({ mode: "cloud", cloudProvider: "", cloudBackups: [] })).toEqual([]);
    // "Local only": the local endpoint alone, and no cloud provider counts as used.
    expect(compareProviders({ mode: "local", cloudProvider: "gemini", cloudBackups: backups })).toEqual(["local"]);
    expect(usesProvider({ mode: "local", cloudProvider: "gemini", cloudBackups: [] }, "gemini")).toBe(false);
  });

  it.each([
    ["a long thinker", "nvidia", { long_thinking: true }, null],
    ["openrouter", "openrouter", {}, 45_000],
    ["groq", "groq", {}, 420_000],
    ["gemini", "gemini", {}, 420_000],
    ["a long thinker under any id", "acme", { long_thinking: true }, null],
  ])("%s: %s", (_, p, traits, cap) => expect(legCapMs(p, asTraits(traits))).toBe(cap));
});

describe("a leg's section", () => {
  it.each([
    ["a reasoning-only reply says so on top", "*(no final answer arrived) thinking", /^> \*\*No code — budget went entirely to reasoning\. The thinking itself is below\.\*\*\n\n\*\(no final/],
    ["a budget note as well", "*(ran out of tokens)", /^> \*\*No code/],
    ["reasoning spans go, in any case and across lines", "<THINK>a\nb</think> answer <think>c</Think>", /^answer$/],
  ])("%s", (_, reply, shape) => expect(cleanLegReply(reply)).toMatch(shape));

  it.each<[string, Parameters<typeof legSection>[0], number | null, string]>([
    ["a time-out names the cap in seconds", { timedOut: true }, 45_000, "_(still thinking after 45s — no answer in time)_"],
    ["the long cap", { timedOut: true }, 420_000, "_(still thinking after 420s — no answer in time)_"],
    ["an answer unchanged", { timedOut: false, text: "code", error: "ignored" }, 420_000, "code"],
    ["a failure with its error", { timedOut: false, text: "", error: "HTTP 429" }, 420_000, "_(request failed)_\n\n```\nHTTP 429\n```"],
    ["an empty answer", { timedOut: false, text: "", error: null }, null, "_(returned an empty answer)_"],
  ])("%s", (_, outcome, cap, want) => expect(legSection(outcome, cap)).toBe(want));
});

describe("the board", () => {
  it("heads each provider with its status, closes a cut code block and ends with a blank line", () => {
    const board = renderBoard([
      { name: "Gemini", status: " — ✅ 2/2 samples", section: "```py\nprint(1)\n```" },
      { name: "groq", status: "", section: "```cpp\nint main(" },
    ]);
    expect(board).toBe("## Gemini — ✅ 2/2 samples\n\n```py\nprint(1)\n```\n\n## groq\n\n```cpp\nint main(\n```\n\n");
  });

  it.each([
    ["all passed", { passed: 2, total: 2, note: "" }, false, " — ✅ 2/2 samples"],
    ["a wrong sample with its note", { passed: 1, total: 2, note: "sample 2 wrong output" }, false, " — ❌ 1/2 samples (sample 2 wrong output)"],
    ["a loose problem's failure", { passed: 0, total: 1, note: "" }, true, " — ❌ 0/1 partial"],
    ["a loose problem's pass", { passed: 1, total: 1, note: "" }, true, " — ⚠️ 1/1 partial (any-answer problem: ran clean, YES/NO matched, values unchecked)"],
  ])("final status: %s", (_, r, loose, want) => {
    expect(Status.final({ fail_input: "", fail_expected: "", fail_got: "", ...r }, loose)).toBe(want);
  });

  const NOTE = "\n\n*(capped — answer hit the length ceiling)*";
  it.each([
    ["a 5 MB reply", "x".repeat(5_000_000), "x".repeat(20_000) + NOTE],
    ["a reply cut inside a code block", "```py\n" + "y".repeat(30_000), "```py\n" + "y".repeat(19_994) + "\n```" + NOTE],
    ["a character across the ceiling", "x".repeat(19_998) + "😀 tail", "x".repeat(19_998) + NOTE],
    ["a reply of exactly the ceiling's bytes", "é".repeat(10_000), "é".repeat(10_000)],
  ])("%s is capped on the board as an answer is", (_, section, shown) => {
    expect(renderBoard([{ name: "Groq", status: "", section }]) === `## Groq\n\n${shown}\n\n`).toBe(true);
  });

  it("cuts a verifier error to 120 characters", () => {
    expect(Status.verifierFailed("x".repeat(300))).toBe(` — _verifier failed: ${"x".repeat(120)}_`);
  });
});

describe("what a compare checks", () => {
  const starter = `${SAMPLES}\nLANGUAGE: Python\nSTARTER CODE:\n${fence}python\ndef solve(a):\n    pass\n${fence}\n`;
  const anyNumbers = `Print any valid pair.\n\nInput\n${fence}\n4\n${fence}\nOutput\n${fence}\n1 3\n${fence}\n`;
  const anyWords = `Print any valid pair, or NO.\n\nInput\n${fence}\n4\n${fence}\nOutput\n${fence}\nYES\n1 3\n${fence}\n`;
  it.each([
    ["a verbatim problem with samples", SAMPLES, true, 1, false, null],
    ["a function problem", starter, true, 0, false, "not verified — function-signature problem (examples are arguments, not stdin)"],
    ["examples given as arguments", pages.leetcode, true, 0, false, "not verified — function-signature problem (examples are arguments, not stdin)"],
    ["an example given as calls on a class", pages.leetcodeDesign, true, 0, false, "not verified — function-signature problem (examples are arguments, not stdin)"],
    ["an OCR capture", SAMPLES, false, 0, false, "not verified — capture isn't verbatim (use 📋 Clipboard)"],
    ["a verbatim problem without samples", "Sum two numbers.", true, 0, false, "not verified — no samples found in the problem"],
    ["an any-answer problem with numbers only", anyNumbers, true, 0, true, "not verified — any-answer problem with no fixed output to check"],
    ["an any-answer problem with a YES/NO decision", anyWords, true, 1, true, null],
  ])("%s", (_, text, trusted, samples, loose, note) => {
    const prep = prepareProblem(text, trusted);
    expect([prep.samples.length, prep.loose, prep.skipNote]).toEqual([samples, loose, note]);
  });

  it("reads samples from the problem proper only, not from the failure block behind it", () => {
    const text = `${SAMPLES}\n${FAILED_MARKER}\n\nInput\n${fence}\n9\n${fence}\nOutput\n${fence}\n9\n${fence}\n`;
    expect(prepareProblem(text, true).samples).toEqual([{ input: "1 2", output: "3" }]);
  });
});

