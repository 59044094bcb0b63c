import { afterEach, describe, expect, it, vi } from "vitest";
import { defaultPrefs, mergePrefs, type Prefs } from "../src/frame/prefs";
import { asTraits } from "../src/frame/providers";
import { LiveSession } from "../src/session/live";
import { FAILED_MARKER } from "../src/solve/problem";
import {
  VISION_TRANSCRIBE_PROMPT,
  retryPrompt,
  fixPrompt,
  ocrCleanupPrompt,
  planPrompt,
  reviewPrompt,
  solutionPrompt,
  solvePrompt,
  verifyRepairPrompt,
  type VerifyReport,
} from "../src/solve/prompts";
import { SolveFlow } from "../src/solve/workflow";
import * as pages from "./fixtures/statements";
import { fakeBridge, type Reply } from "./support/fakeBridge";

const fence = "```";
const PROBLEM = `Sum two numbers.\n\nInput\n${fence}\n1 2\n${fence}\nOutput\n${fence}\n3\n${fence}\n\nInput\n${fence}\n5 5\n${fence}\nOutput\n${fence}\n10\n${fence}`;
const code = (body: string, lang = "python") => `Approach.\n\n${fence}${lang}\n${body}\n${fence}\n`;
const GOOD = code("a, b = map(int, input().split())\nprint(a + b)");
const BAD = code("print(3)");

type Answer = string | Error | (() => Promise<string>);

function report(passed: number, total: number, note = ""): VerifyReport {
  return { passed, total, note, fail_input: note ? "5 5" : "", fail_expected: note ? "10" : "", fail_got: note ? "3" : "" };
}

// The traits of the program's provider rows a solve reads, as provider_list hands them over.
const LISTED_TRAITS: Record<string, unknown> = {
  groq: { four_step: true, cleans_screen_text: true, long_thinking: false },
  cerebras: { four_step: true },
  nvidia: { long_thinking: true },
};

// A main window over a recording bridge: each provider answers from its own script, in order;
// verify_solution answers from a list of reports.
function harness(
  opts: {
    prefs?: Partial<Prefs>;
    script?: Record<string, Answer[]>;
    reports?: VerifyReport[];
    replies?: Record<string, Reply>;
    traits?: Record<string, unknown>;
  } = {},
) {
  const listed = opts.traits ?? LISTED_TRAITS;
  const script = opts.script ?? {};
  const asked: Record<string, string[]> = {};
  const reports = [...(opts.reports ?? [])];
  const f = fakeBridge({
    assist_generate: async (a) => {
      const args = a.args as Record<string, unknown>;
      const p = String(args.cloudProvider);
      (asked[p] ??= []).push(String(args.question));
      clock.now += 1_500;
      const next = script[p]?.shift();
      if (next instanceof Error) throw next.message;
      if (typeof next === "function") return next();
      return next ?? "";
    },
    verify_solution: () => reports.shift() ?? report(0, 0),
    clipboard_text: () => PROBLEM,
    overlay_show: () => null,
    assist_cancel: () => null,
    session_end: () => null,
    ...opts.replies,
  });
  // The solve's clock: each leg's answer takes 1.5 s.
  const clock = { now: 50_000 };
  let prefs = mergePrefs(defaultPrefs(), { cloudProvider: "gemini", cloudModel: "m", solveLang: "", ...opts.prefs });
  const live = new LiveSession({ bridge: f.bridge, now: () => 1_000, prefs: () => prefs, updatePrefs: (c) => (prefs = mergePrefs(prefs, c)) });
  const logged: string[] = [];
  const names: Record<string, string> = { gemini: "Gemini", groq: "Groq", openrouter: "OpenRouter", nvidia: "NVIDIA" };
  const flow = new SolveFlow({
    bridge: f.bridge,
    live,
    prefs: () => prefs,
    providerName: (id) => names[id] ?? id,
    traits: (id) => asTraits(listed[id]),
    log: (t) => logged.push(t),
    now: () => clock.now,
  });
  const off = flow.attach();
  return {
    ...f,
    flow,
    live,
    asked,
    logged,
    off,
    board: () => live.pane.state.text,
    generated: () => f.argsOf("assist_generate").map((a) => a.args as Record<string, unknown>),
    verified: () => f.argsOf("verify_solution"),
    setPrefs: (c: Partial<Prefs>) => (prefs = mergePrefs(prefs, c)),
  };
}

// Lets the legs, verifications and repairs that need no timer run to their end.
async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
}

function gate() {
  let open!: (v: string) => void;
  const promise = new Promise<string>((r) => (open = r));
  return { answer: () => promise, open };
}

afterEach(() => vi.useRealTimers());

describe("a clipboard solve", () => {
  it("races gemini and groq, repairs gemini's code until both samples pass, and tells the windows", async () => {
    const h = harness({
      prefs: { cloudBackups: [{ provider: "groq", model: "g" }] },
      script: {
        gemini: [BAD, GOOD],
        groq: ["the plan", BAD, "bug: prints a constant", GOOD],
      },
      reports: [report(1, 2, "sample 2 wrong output")],
      replies: { verify_solution: (a) => (String(a.code).includes("input()") ? report(2, 2) : report(1, 2, "sample 2 wrong output")) },
    });
    await h.flow.solveClipboard();
    await settle();
    expect(h.board()).toContain("## Gemini — ✅ 2/2 samples\n\n" + GOOD.trim());
    expect(h.board()).toContain("## Groq — ✅ 2/2 samples");
    // Four steps for groq: plan, solution, review and, as the review found a bug, the fix.
    const block = `${fence}python\nprint(3)\n${fence}`;
    expect(h.asked.groq).toEqual([
      planPrompt(PROBLEM),
      solutionPrompt(PROBLEM, "the plan", ""),
      reviewPrompt(PROBLEM, block),
      fixPrompt(PROBLEM, block, "bug: prints a constant"),
    ]);
    expect(h.asked.gemini).toEqual([
      solvePrompt(PROBLEM, ""),
      verifyRepairPrompt(PROBLEM, "print(3)\n", "python", report(1, 2, "sample 2 wrong output"), false),
    ]);
    expect(h.verified()[0]).toEqual({ code: "print(3)\n", lang: "python", samples: [["1 2", "3"], ["5 5", "10"]], loose: false });
    expect(h.live.pane.state).toMatchObject({ status: "done", error: null });
    expect(h.live.view.question).toBe("Solve on 2 model(s)");
    expect(h.live.pane.suppressAnswerEvents).toBe(false);
    expect(h.cmds()).toContain("overlay_show");
    expect(h.emits("answer-seed")).toHaveLength(1);
    expect(h.emits("compare-started")).toEqual([{ backend: "cloud", provider: "compare", model: "", question: "Solve" }]);
    // Flat, like the native side's own, with how long the solve took: the six answers it waited for.
    expect(h.emits("compare-done")).toEqual([{ latency_ms: 9_000, backend: "cloud", provider: "compare", model: "", question: "Solve" }]);
    expect(h.live.pane.state.latency).toBe(9_000);
    expect(h.emits("compare-refresh").at(-1)).toBe(h.board());
    expect(h.emits("solve-active")).toEqual([false, true]);
    expect(h.flow.state.solved).toBe(true);
  });

  it("asks each leg silently, bare and cloud-only with the leg's own provider and model", async () => {
    const h = harness({ script: { gemini: ["", GOOD] }, reports: [report(2, 2)] });
    await h.flow.solveClipboard();
    await settle();
    const [first, second] = h.generated();
    expect(JSON.stringify(first)).toBe(
      JSON.stringify({
        question: solvePrompt(PROBLEM, ""),
        mode: "auto",
        answerMode: null,
        localBaseUrl: "http://localhost:11434/v1",
        localFastModel: "qwen3:4b-instruct-2507-q4_K_M",
        localDeepModel: "qwen3:4b-instruct-2507-q4_K_M",
        cloudProvider: "gemini",
        cloudModel: "gemini-flash-latest",
        cloudBackups: [],
        persona: "",
        preferDeep: true,
        conversation: [],
        silent: true,
        bare: true,
        cloudOnly: true,
        prefetch: true,
      }),
    );
    // An empty reply moves down the ladder.
    expect(second.cloudModel).toBe("gemini-flash-lite-latest");
  });

  it.each([
    ["an empty clipboard", () => "  ", "Clipboard is empty — copy the problem text first."],
    ["a clipboard without text", () => Promise.reject("No text on the clipboard — copy the problem first."), "No text on the clipboard — copy the problem first."],
  ])("%s shows its message", async (_, clip, message) => {
    const h = harness({ replies: { clipboard_text: clip } });
    await h.flow.solveClipboard();
    expect(h.live.pane.state.error).toBe(message);
    expect(h.generated()).toEqual([]);
  });

  it("without a cloud provider asks nothing", async () => {
    const h = harness({ prefs: { cloudProvider: "" } });
    await h.flow.solveClipboard();
    expect(h.live.pane.state.error).toBe("No cloud provider configured — add one in Settings to solve.");
    expect(h.live.pane.status).toBe("idle");
  });

  it("a quiz on the clipboard is answered as a typed question", async () => {
    const h = harness({ replies: { clipboard_text: () => "NOT_A_PROBLEM: What is 6 x 7?" } });
    await h.flow.solveClipboard();
    await settle();
    expect(h.live.view.question).toBe("What is 6 x 7?");
    expect(h.generated()).toHaveLength(1);
    expect(h.generated()[0]).toMatchObject({ question: "What is 6 x 7?", manual: true, chat: true, silent: false, answerMode: null, prefetch: false });
  });
});

describe("verification", () => {
  it("checks a judge's page against its own samples, and leaves a problem whose examples are calls unchecked", async () => {
    let clip = pages.codeforces;
    const h = harness({
      script: { gemini: [GOOD, GOOD] },
      replies: { clipboard_text: () => clip, verify_solution: (a) => report((a.samples as unknown[]).length, (a.samples as unknown[]).length) },
    });
    await h.flow.solveClipboard();
    await settle();
    expect(h.verified().map((a) => a.samples)).toEqual([
      [
        ["2\n3\n1 1 2\n4\n5 5 5 5", "1\n2"],
        ["1\n1\n7", "0"],
      ],
    ]);
    expect(h.board()).toContain("## Gemini — ✅ 2/2 samples");
    expect(h.asked.gemini).toHaveLength(1);

    clip = pages.leetcode;
    await h.flow.solveClipboard();
    await settle();
    expect(h.verified()).toHaveLength(1);
    expect(h.board()).toContain("## Gemini — _not verified — function-signature problem (examples are arguments, not stdin)_");
    expect(h.asked.gemini).toHaveLength(2);
  });

  it("a repair that makes things worse ends with the best earlier answer and its counts", async () => {
    const worse = code("print(0)");
    const h = harness({
      script: { gemini: [BAD, worse, worse, worse, worse] },
      reports: [report(1, 2, "sample 2 wrong output"), report(0, 2, "sample 1 wrong output"), report(0, 2), report(0, 2), report(0, 2)],
    });
    await h.flow.solveClipboard();
    await settle();
    expect(h.verified()).toHaveLength(5);
    expect(h.asked.gemini).toHaveLength(5);
    expect(h.board()).toContain("## Gemini — ❌ 1/2 samples (sample 2 wrong output)\n\n" + BAD.trim());
  });

  it("a repair without code stops with the last counts", async () => {
    const h = harness({ script: { gemini: [BAD, "I cannot fix this."] }, reports: [report(1, 2, "sample 2 wrong output")] });
    await h.flow.solveClipboard();
    await settle();
    expect(h.verified()).toHaveLength(1);
    expect(h.board()).toContain("## Gemini — ❌ 1/2 samples (sample 2 wrong output)\n\n" + BAD.trim());
  });

  it.each([
    ["an answer without code", "Just loop.", " — _not verified — no code block in this answer_"],
    ["Java code", code("class Main {}", "java"), " — _not verified — the verifier runs only Python and C++, not java_"],
  ])("%s is not sent to the verifier", async (_, answer, status) => {
    const h = harness({ script: { gemini: [answer] } });
    await h.flow.solveClipboard();
    await settle();
    expect(h.verified()).toEqual([]);
    expect(h.board()).toContain(`## Gemini${status}\n\n`);
  });

  it("a failing verifier shows its error and the other legs go on", async () => {
    const h = harness({
      prefs: { cloudBackups: [{ provider: "mistral", model: "" }] },
      script: { gemini: [GOOD], mistral: [GOOD] },
      replies: { verify_solution: (a) => (String(a.code).length > 0 && verifyFails-- > 0 ? Promise.reject("disk full") : report(2, 2)) },
    });
    let verifyFails = 1;
    await h.flow.solveClipboard();
    await settle();
    expect(h.board()).toContain("## Gemini — _verifier failed: disk full_");
    expect(h.board()).toContain("## mistral — ✅ 2/2 samples");
    expect(h.logged).toContain("verify gemini failed:");
  });

  // The board said "(request failed)" over "Answered in 22 ms".
  it("a failed leg shows its error and is still offered for verification; with no answer, no answer time", async () => {
    const h = harness({ script: { gemini: [new Error("HTTP 503"), new Error("HTTP 503")] } });
    await h.flow.solveClipboard();
    await settle();
    expect(h.board()).toBe("## Gemini — _not verified — no code block in this answer_\n\n_(request failed)_\n\n```\nHTTP 503\n```\n\n");
    expect(h.logged).toEqual(["compare leg gemini failed:", "compare leg gemini failed:"]);
    expect(h.live.pane.state).toMatchObject({ status: "done", latency: null });
  });

  // A Local-only answer's line ("☁ cloud · local · fake-model") stood over the board.
  it("the last answer's backend line does not stand over a solve's board", async () => {
    const h = harness({ script: { gemini: [GOOD] }, reports: [report(2, 2)] });
    const off = h.live.attach();
    h.bridge.deliver("assist-started", { backend: "local", provider: "local", model: "fake-model", question: "Q" });
    h.bridge.deliver("assist-done", { latency_ms: 5, backend: "local", provider: "local", model: "fake-model", question: "Q" });
    expect(h.live.pane.state.backend).toMatchObject({ provider: "local" });
    await h.flow.solveClipboard();
    await settle();
    expect(h.live.pane.state).toMatchObject({ status: "done", backend: null, latency: 1_500 });
    off();
  });
});

describe("caps and the uncapped leg", () => {
  it("openrouter gives up after 45 s and is not verified", async () => {
    vi.useFakeTimers();
    const slow = gate();
    const h = harness({ prefs: { cloudProvider: "openrouter" }, script: { openrouter: [slow.answer] } });
    const solving = h.flow.solveClipboard();
    await vi.advanceTimersByTimeAsync(44_999);
    expect(h.live.pane.status).toBe("streaming");
    await vi.advanceTimersByTimeAsync(1);
    await solving;
    expect(h.board()).toBe("## OpenRouter\n\n_(still thinking after 45s — no answer in time)_\n\n");
    expect(h.live.pane.status).toBe("done");
    // Its late answer is dropped.
    slow.open(GOOD);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.board()).not.toContain("print");
    expect(h.verified()).toEqual([]);
  });

  it("with only nvidia the capped phase ends at once while the board keeps refreshing", async () => {
    const slow = gate();
    const h = harness({ prefs: { cloudProvider: "nvidia" }, script: { nvidia: [slow.answer] }, reports: [report(2, 2)] });
    const solving = h.flow.solveClipboard();
    await settle();
    expect(h.live.pane.status).toBe("done");
    expect(h.flow.state.solved).toBe(true);
    expect(h.emits("compare-done")).toHaveLength(1);
    expect(h.live.pane.suppressAnswerEvents).toBe(true);
    slow.open(GOOD);
    await solving;
    await settle();
    expect(h.board()).toContain("## NVIDIA — ✅ 2/2 samples");
    expect(h.emits("compare-refresh").at(-1)).toBe(h.board());
    expect(h.live.pane.suppressAnswerEvents).toBe(false);
    expect(h.flow.solveContext()).toContain("SUBMITTED SOLUTION:\n```python");
  });

  it("a second solve while the first's capped legs run is refused", async () => {
    const slow = gate();
    const h = harness({ script: { gemini: [slow.answer] } });
    const first = h.flow.runCompare(PROBLEM, false, true);
    await h.flow.runCompare("other", false, true);
    expect(h.live.pane.state.error).toBe("A solve is already running — wait for it, or reload (Ctrl+R) if it's stuck.");
    slow.open(GOOD);
    await first;
  });
});

describe("retries", () => {
  it.each([
    ["before any solve", false, "Nothing to retry yet — solve a problem first."],
    ["when the last solve has no code", true, "No code in the last compare to retry from."],
  ])("%s says so", async (_, solved, message) => {
    const h = harness({ script: { gemini: ["prose only", ""] } });
    if (solved) await h.flow.solveClipboard();
    await h.flow.retrySolve("TLE");
    expect(h.live.pane.state.error).toBe(message);
  });

  it("the same rejected code is listed once, and a fresh solve empties the list", async () => {
    const h = harness({ script: { gemini: [GOOD, GOOD, GOOD, GOOD] }, reports: [report(2, 2), report(2, 2), report(2, 2), report(2, 2)] });
    await h.flow.solveClipboard();
    await settle();
    await h.flow.retrySolve("TLE");
    await settle();
    await h.flow.retrySolve("TLE");
    await settle();
    expect(h.flow.rejected).toHaveLength(1);
    const last = h.asked.gemini[2];
    expect(last.split(FAILED_MARKER)).toHaveLength(2);
    expect(last).toContain("Rejected attempt 1 (do NOT reproduce this):");
    expect(last).not.toContain("Rejected attempt 2");
    expect(h.flow.record?.problem).toContain(FAILED_MARKER);
    await h.flow.solveClipboard();
    expect(h.flow.rejected).toEqual([]);
  });

  it("is refused while a solve streams, and the overlay's retry buttons reach it as hotkeys", async () => {
    const slow = gate();
    const h = harness({ prefs: { cloudBackups: [{ provider: "nvidia", model: "" }] }, script: { gemini: [GOOD], nvidia: [slow.answer] }, reports: [report(2, 2)] });
    void h.flow.solveClipboard();
    await settle();
    h.live.pane.showSolve({ status: "streaming" });
    h.live.handleHotkey("retry-wa");
    await settle();
    expect(h.live.pane.state.error).toMatch(/^A solve is still running \(the NVIDIA leg is uncapped/);
    h.live.pane.showSolve({ status: "done" });
    h.live.handleHotkey("retry-wa");
    await settle();
    expect(h.asked.gemini[1]).toBe(solvePrompt(retryPrompt(PROBLEM, [GOOD.slice(GOOD.indexOf(fence)).trim()], "WA"), ""));
    slow.open("");
  });
});

describe("a screen solve", () => {
  it("with gemini configured reads the screenshot and solves the transcription as verbatim", async () => {
    const h = harness({
      script: { gemini: [PROBLEM, GOOD] },
      reports: [report(2, 2)],
      replies: { solve_screen_png: () => "UE5H", solve_screen: () => "never read" },
    });
    await h.flow.solveScreen();
    await settle();
    const [vision] = h.generated();
    expect(vision).toMatchObject({ question: VISION_TRANSCRIBE_PROMPT, cloudProvider: "gemini", cloudModel: "gemini-flash-latest", images: ["UE5H"], preferDeep: false });
    expect(h.cmds()).not.toContain("solve_screen");
    expect(h.cmds()).not.toContain("overlay_show");
    expect(h.board()).toContain("## Gemini — ✅ 2/2 samples");
  });

  // The desktop may ask the user before each screenshot (GNOME): a solve and a snap take one.
  it("reads the text of the picture it already took when the vision models give nothing", async () => {
    const h = harness({
      script: { gemini: ["", "", "Cleaned", GOOD] },
      replies: { solve_screen_png: () => "UE5H", solve_screen: () => "Sum two numbers\n" },
    });
    await h.flow.solveScreen({ x: 1, y: 2, w: 300, h: 200 });
    await settle();
    expect(h.argsOf("solve_screen_png")).toEqual([{ region: { x: 1, y: 2, w: 300, h: 200 } }]);
    expect(h.argsOf("solve_screen")).toEqual([{ image: "UE5H" }]);
    await h.flow.snapScreen();
    expect(h.argsOf("solve_screen").at(-1)).toEqual({ image: "UE5H" });
    expect(h.cmds().filter((c) => c === "solve_screen_png")).toHaveLength(2);
  });

  it("without gemini cleans the OCR text with groq and never verifies it", async () => {
    const ocr = "Sum two numbers, read from the screen\n\n  Input  \n1 2\nOutput\n3\nSum two numbers, read from the screen\n";
    const h = harness({
      prefs: { cloudProvider: "groq" },
      script: { groq: ["Cleaned problem", "plan", GOOD, "verified — no issues"] },
      replies: { solve_screen: () => ocr },
    });
    await h.flow.solveScreen();
    await settle();
    const cleaned = "Sum two numbers, read from the screen\nInput\n1 2\nOutput\n3";
    expect(h.generated()[0]).toMatchObject({ question: ocrCleanupPrompt(cleaned), cloudProvider: "groq", cloudModel: "", cloudOnly: true, images: [] });
    expect(h.asked.groq[1]).toBe(planPrompt("Cleaned problem"));
    expect(h.verified()).toEqual([]);
    expect(h.board()).toContain("## Groq — _not verified — capture isn't verbatim (use 📋 Clipboard)_");
  });

  // A provider's listed traits decide, never its id: a new row with the traits gets the clean-up
  // and the four steps, and groq listed without them gets neither.
  it("follows the traits the provider list gives, whatever the provider's id", async () => {
    const ocr = "Sum two numbers\nInput\n1 2\nOutput\n3\n";
    const acme = harness({
      prefs: { cloudProvider: "acme", cloudBackups: [] },
      traits: { acme: { four_step: true, cleans_screen_text: true } },
      script: { acme: ["Cleaned problem", "plan", GOOD, "no issues"] },
      replies: { solve_screen: () => ocr },
    });
    await acme.flow.solveScreen();
    await settle();
    expect(acme.generated()[0]).toMatchObject({ question: ocrCleanupPrompt(ocr.trim()), cloudProvider: "acme", cloudOnly: true });
    expect(acme.asked.acme.slice(1)).toEqual([
      planPrompt("Cleaned problem"),
      solutionPrompt("Cleaned problem", "plan", ""),
      reviewPrompt("Cleaned problem", `${fence}python\na, b = map(int, input().split())\nprint(a + b)\n${fence}`),
    ]);

    const plain = harness({
      prefs: { cloudProvider: "groq", cloudBackups: [] },
      traits: {},
      script: { groq: ["Cleaned problem", GOOD] },
      replies: { solve_screen: () => ocr },
    });
    await plain.flow.solveScreen();
    await settle();
    expect(plain.generated()[0]).toMatchObject({ question: ocrCleanupPrompt(ocr.trim()), cloudOnly: false });
    expect(plain.asked.groq.slice(1)).toEqual([solvePrompt("Cleaned problem", "")]);
  });

  it("a selected region is captured, solved with the overlay shown, and an empty one says so", async () => {
    const h = harness({ prefs: { cloudProvider: "mistral" }, replies: { solve_screen: () => " \n " } });
    h.bridge.deliver("region-selected", { x: 1, y: 2, w: 300, h: 200 });
    await settle();
    expect(h.argsOf("solve_screen")).toEqual([{ region: { x: 1, y: 2, w: 300, h: 200 } }]);
    expect(h.live.pane.state.error).toBe("No text found in the selected region.");
  });

  it("the OCR command's own error becomes the answer error", async () => {
    const h = harness({ prefs: { cloudProvider: "mistral" }, replies: { solve_screen: () => Promise.reject("ocr: no OCR language pack installed") } });
    await h.flow.solveScreen();
    expect(h.live.pane.state.error).toBe("ocr: no OCR language pack installed");
  });

  it("snaps stack up, are solved joined and go with End session", async () => {
    let n = 0;
    const h = harness({
      prefs: { cloudProvider: "mistral" },
      script: { mistral: ["", "Cleaned", GOOD] },
      replies: { solve_screen_png: () => Promise.reject("no display"), solve_screen: () => `screen ${++n}\n` },
    });
    await h.flow.snapScreen();
    await h.flow.snapScreen();
    expect(h.live.view.snaps).toBe(2);
    await h.flow.solveScreen();
    await settle();
    expect(h.generated()[0].question).toBe(ocrCleanupPrompt("screen 1\nscreen 2"));
    expect(h.live.view.snaps).toBe(0);
    await h.flow.snapScreen();
    expect(h.flow.state.snaps).toBe(1);
    await h.live.endSession();
    expect([h.flow.state.snaps, h.flow.state.solved, h.flow.solveContext()]).toEqual([0, false, ""]);
    expect(h.emits("solve-active").at(-1)).toBe(false);
  });

  it("a snap that captures nothing says so", async () => {
    const h = harness({ replies: { solve_screen_png: () => "", solve_screen: () => "  " } });
    await h.flow.snapScreen();
    expect(h.live.pane.state.error).toBe("Nothing captured from the screen.");
  });

  it("a solve started by hotkey while an answer streams does nothing", async () => {
    const h = harness({ replies: { solve_screen: () => "text" } });
    h.live.pane.showSolve({ status: "streaming" });
    h.live.handleHotkey("solve-screen");
    h.live.handleHotkey("solve-clipboard");
    await settle();
    expect(h.cmds().filter((c) => c !== "plugin:event|emit")).toEqual([]);
  });
});

// With Answers on "Local only" every request goes to the local endpoint: a cloud-only request
// failed there with "unknown provider 'groq'" and the solve showed nothing else.
describe("with Answers on Local only", () => {
  const local: Partial<Prefs> = { mode: "local", cloudProvider: "gemini", cloudBackups: [{ provider: "groq", model: "g" }] };

  it("a clipboard solve asks the local endpoint once, with the deep model, and verifies it", async () => {
    const h = harness({ prefs: local, script: { "": [GOOD] }, reports: [report(2, 2)] });
    await h.flow.solveClipboard();
    await settle();
    expect(h.generated()).toHaveLength(1);
    expect(h.generated()[0]).toMatchObject({
      question: solvePrompt(PROBLEM, ""),
      mode: "local",
      cloudProvider: "",
      cloudModel: "",
      cloudBackups: [],
      cloudOnly: false,
      preferDeep: true,
      silent: true,
      bare: true,
    });
    expect(h.live.view.question).toBe("Solve on 1 model(s)");
    expect(h.board()).toBe(`## Local model — ✅ 2/2 samples\n\n${GOOD.trim()}\n\n`);
    expect(h.live.pane.state.error).toBeNull();
    // The overlay's pill says the local model answered, not the cloud.
    expect(h.emits("compare-started")).toEqual([{ backend: "local", provider: "compare", model: "", question: "Solve" }]);
    expect(h.emits("compare-done")).toMatchObject([{ backend: "local", provider: "compare" }]);
  });

  it("a screen solve reads the screen on the device and cleans it with the local endpoint", async () => {
    const h = harness({
      prefs: local,
      script: { gemini: ["Cleaned problem"], "": [GOOD] },
      replies: { solve_screen_png: () => "UE5H", solve_screen: () => "Sum two numbers\nInput\n1 2\nOutput\n3\n" },
    });
    await h.flow.solveScreen();
    await settle();
    // No screenshot goes to gemini, no clean-up to groq.
    expect(h.cmds()).not.toContain("solve_screen_png");
    const asked = h.generated();
    // The clean-up names the routing's providers but is not cloud-only: "Local only" keeps it here.
    expect(asked.map((a) => [a.mode, a.cloudProvider, a.cloudOnly])).toEqual([
      ["local", "gemini", false],
      ["local", "", false],
    ]);
    expect(asked[1].question).toBe(solvePrompt("Cleaned problem", ""));
    expect(asked[0].question).toBe(ocrCleanupPrompt("Sum two numbers\nInput\n1 2\nOutput\n3"));
    expect(h.board()).toContain("## Local model — _not verified — capture isn't verbatim (use 📋 Clipboard)_");
  });
});

describe("the active coding exercise", () => {
  it("rides along with a later visible answer and not with a silent one", async () => {
    const h = harness({ script: { gemini: [GOOD] }, reports: [report(2, 2)] });
    expect(h.flow.solveContext()).toBe("");
    await h.flow.solveClipboard();
    await settle();
    const exercise = h.flow.solveContext();
    expect(exercise).toBe(`PROBLEM:\n${PROBLEM}\n\nSUBMITTED SOLUTION:\n${GOOD.slice(GOOD.indexOf(fence)).trim()}`);
    await h.live.pane.requestAnswer({ question: "Why this approach?" });
    expect(h.generated().at(-1)).toMatchObject({ solveContext: exercise });
  });
});
