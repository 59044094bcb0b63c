import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  MAX_PAST_ANSWERS,
  OverlayModel,
  crawlStep,
  cutSentences,
  lineHeightOf,
  shortModelName,
} from "../src/overlay/model";
import { micPill } from "../src/overlay/OverlayView";
import { fakeBridge, type Reply } from "./support/fakeBridge";
import { RECT_KEY, RectSaver, centredPosition, clampRect, parseRect, restoreRect } from "../src/overlay/rect";

// The overlay's model over a bridge whose calls are recorded and answered from a table; events
// are delivered as the shell does, with their target.
function harness(replies: Record<string, Reply> = {}) {
  const { bridge, calls, emits } = fakeBridge({
    hotkeys_get: () => ({ "answer-latest": "ctrl+shift+space" }),
    overlay_focusable: () => null,
    overlay_toggle: () => null,
    overlay_status_get: () => null,
    overlay_ask: () => null,
    ...replies,
  }, "overlay");
  let clock = 100_000;
  const model = new OverlayModel({ bridge, now: () => clock, opacity: 0.9, wpm: 185 });
  const scrolls: string[] = [];
  model.scroller = { toCurrent: () => scrolls.push("current"), toPast: (i) => scrolls.push(`past ${i}`) };
  // Jumps follow each drawn new answer, as the view does.
  let serial = 0;
  model.subscribe((s) => {
    if (s.answerSerial !== serial) {
      serial = s.answerSerial;
      model.jumpToNewAnswer();
    }
  });
  const send = (event: string, payload: unknown = null, target: string | null = null) =>
    bridge.deliver(event, payload, target);
  return {
    model,
    bridge,
    calls,
    scrolls,
    send,
    at: (ms: number) => (clock = ms),
    tick: (ms: number) => (clock += ms),
    emits,
    // One whole answer: started, the tokens, done.
    answer: (question: string, tokens: string[], mode: string | null = "new") => {
      send("assist-started", { backend: "cloud", provider: "groq", model: "llama", question });
      if (mode) send("assist-mode", mode);
      for (const t of tokens) send("assist-token", t);
      send("assist-done", { latency_ms: 700 });
    },
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

async function attached(replies: Record<string, Reply> = {}) {
  const h = harness(replies);
  await h.model.attach();
  await flush();
  return h;
}

describe("answers arriving as events", () => {
  it("an append drops the repeated sentence and keeps the new one after a blank line", async () => {
    const h = await attached();
    h.answer("What cache?", ["Start with a hash table keyed by user identifier. Then explain eviction."]);
    h.send("assist-started", { backend: "cloud", provider: "groq", model: "llama", question: "" });
    h.send("assist-mode", "append");
    h.send("assist-token", "Start with a hash table keyed by user identifier. Fin");
    h.send("assist-token", "ally mention sharding. ");
    h.send("assist-done", { latency_ms: 950 });
    expect(h.model.state.currentText).toBe(
      "Start with a hash table keyed by user identifier. Then explain eviction.\n\nFinally mention sharding. ",
    );
    expect(h.model.state.pastAnswers).toEqual([]);
    expect(h.model.state).toMatchObject({ streaming: false, latencyMs: 950, answerSerial: 1 });
  });

  it("a repeated sentence with fewer than four long words is kept, and the carry is flushed at done", async () => {
    const h = await attached();
    h.answer("", ["Use a hash map. It is fast."]);
    h.send("assist-started", {});
    h.send("assist-mode", "append");
    h.send("assist-token", "Use a hash map. Then tune it");
    expect(h.model.state.currentText).toBe("Use a hash map. It is fast.\n\nUse a hash map. ");
    h.send("assist-done", { latency_ms: 1 });
    expect(h.model.state.currentText).toBe("Use a hash map. It is fast.\n\nUse a hash map. Then tune it");
  });

  it.each<[string, string[], string[], string]>([
    ["a closing quote belongs to the sentence", ['He said "stop." Next'], ['He said "stop." '], "Next"],
    ["one whitespace character ends it", ["One.  Two! Three? x"], ["One. ", " Two! ", "Three? "], "x"],
    ["no whitespace yet: nothing is cut", ["e.g.x"], [], "e.g.x"],
    ["a bracket after the mark", ["(a.) [b?] c"], ["(a.) ", "[b?] "], "c"],
  ])("cutting sentences: %s", (_name, [input], sentences, rest) => {
    expect(cutSentences(input)).toEqual({ sentences, rest });
  });

  it("a cache replay (no mode) archives the previous answer; the 31st archived drops the oldest", async () => {
    const h = await attached();
    for (let i = 1; i <= MAX_PAST_ANSWERS + 2; i++) h.answer(`q${i}`, [`Answer ${i}.`], null);
    const past = h.model.state.pastAnswers;
    expect(past).toHaveLength(MAX_PAST_ANSWERS);
    expect(past[0]).toEqual({ id: 2, q: "q2", text: "Answer 2." });
    expect(past.at(-1)).toEqual({ id: 31, q: "q31", text: "Answer 31." });
    expect(h.model.state.currentText).toBe("Answer 32.");
    // Ids keep growing after a clear.
    h.send("overlay-clear");
    h.answer("a", ["One."]);
    h.answer("b", ["Two."]);
    expect(h.model.state.pastAnswers).toEqual([{ id: 32, q: "a", text: "One." }]);
  });

  it("the question label falls back to the latest final transcript line", async () => {
    const h = await attached();
    h.send("transcript", { channel: "interviewer", text: "Why queues?", kind: "final", ts_ms: 1, end_ms: 2 });
    h.send("transcript", { channel: "candidate", text: "half", kind: "partial", ts_ms: 3, end_ms: 4 });
    h.answer("", ["First."]);
    h.answer("Typed one", ["Second."]);
    h.answer("", ["Third."]);
    expect(h.model.state.pastAnswers.map((p) => p.q)).toEqual(["Why queues?", "Typed one"]);
  });

  it("a seeded answer replaces the previous one without archiving; compare-refresh replaces the text", async () => {
    const h = await attached();
    h.answer("q", ["Old answer."]);
    h.send("answer-seed", "Board:\n");
    h.send("assist-started", { backend: "cloud", model: "m" });
    expect(h.model.state.currentText).toBe("Board:\n");
    expect(h.model.modePending).toBe(false);
    h.send("assist-token", "model A done");
    expect(h.model.state.currentText).toBe("Board:\nmodel A done");
    h.send("compare-refresh", "Board v2");
    expect(h.model.state.currentText).toBe("Board v2");
    expect(h.model.state.pastAnswers).toEqual([]);
    expect(h.model.seed).toBe("");
  });

  it("a solve's board is drawn as an answer: seeded, started, refreshed, then done", async () => {
    const h = await attached();
    h.answer("q", ["Old answer."]);
    const route = { backend: "cloud", provider: "compare", model: "", question: "Solve" };
    h.send("answer-seed", "Board:\n");
    h.send("compare-started", route);
    expect(h.model.state).toMatchObject({ currentText: "Board:\n", streaming: true, startInfo: route });
    h.send("compare-refresh", "Board v2");
    h.send("compare-done", { latency_ms: 0, ...route });
    expect(h.model.state).toMatchObject({ currentText: "Board v2", streaming: false, latencyMs: 0 });
    expect(h.model.state.pastAnswers).toEqual([]);
  });

  it("an error before any token archives the answer on screen; the error is archived next", async () => {
    const h = await attached();
    h.answer("q1", ["Good answer."]);
    h.send("assist-started", { question: "q2" });
    h.send("assist-error", "Provider refused the key");
    expect(h.model.state).toMatchObject({ currentText: "Provider refused the key", streaming: false });
    expect(h.model.state.pastAnswers.map((p) => p.text)).toEqual(["Good answer."]);
    h.answer("q3", ["Next."]);
    expect(h.model.state.pastAnswers.map((p) => p.text)).toEqual(["Good answer.", "Provider refused the key"]);
  });

  it("an error is shown as its message and capped as answers are", async () => {
    const h = await attached();
    h.send("assist-error", 'HTTP 400 Bad Request: {\n  "error": {\n    "message": "model not found"\n  }\n}');
    expect(h.model.state.currentText).toBe("HTTP 400 Bad Request: model not found");
    h.send("assist-error", "x".repeat(100_000));
    expect(h.model.state.currentText).toBe(`${"x".repeat(20_000)}\n\n*(capped — answer hit the length ceiling)*`);
  });

  it("an answer swallowed as already answered leaves no decision pending", async () => {
    const h = await attached();
    h.answer("q", ["Shown."]);
    h.send("assist-started", {});
    h.send("assist-done", { latency_ms: 5 });
    expect(h.model.modePending).toBe(false);
    // A late token of another route does not throw the answer on screen into the archive.
    h.send("compare-refresh", "Board");
    h.send("assist-token", " more");
    expect(h.model.state.currentText).toBe("Board more");
    expect(h.model.state.pastAnswers).toEqual([]);
  });

  it("events addressed to another window are not drawn; broadcasts and our own are", async () => {
    const h = await attached();
    h.send("assist-started", {}, "main");
    h.send("assist-token", "for main", "main");
    expect(h.model.state.streaming).toBe(false);
    h.send("assist-started", {}, "overlay");
    h.send("assist-token", "ours", "overlay");
    expect(h.model.state.currentText).toBe("ours");
  });

  it("overlay-clear empties the answers but keeps streaming, the box and the teleprompter", async () => {
    const h = await attached();
    h.answer("q", ["One."]);
    h.send("solve-active", true);
    h.send("hotkey", "overlay-chat");
    h.send("hotkey", "overlay-scroll");
    h.send("assist-started", { model: "x" });
    h.send("overlay-clear");
    expect(h.model.state).toMatchObject({
      currentText: "",
      pastAnswers: [],
      startInfo: null,
      latencyMs: null,
      solveActive: false,
      streaming: true,
      composerOpen: true,
      autoScroll: true,
    });
    expect(h.model.modePending).toBe(true);
  });

  it("the rest of an answer cleared while it was written shows nothing; the next answer shows", async () => {
    const h = await attached();
    h.send("assist-started", { model: "x", question: "deleted" });
    h.send("assist-mode", "new");
    h.send("assist-token", "Deleted answer ");
    h.send("overlay-clear");
    // Its stop, its note and its end were under way.
    h.send("assist-token", "words\n\n*(stopped)*");
    h.send("assist-done", { latency_ms: 5000 });
    expect(h.model.state).toMatchObject({ currentText: "", pastAnswers: [], latencyMs: null, streaming: false });
    h.send("answer-seed", "");
    h.send("assist-started", { model: "x", question: "next" });
    h.send("assist-mode", "new");
    h.send("assist-token", "Next.");
    expect(h.model.state.currentText).toBe("Next.");
    expect(h.model.state.pastAnswers).toEqual([]);
  });
});

describe("start-up and the control window", () => {
  it("asks for the answer hotkey, subscribes, then reads the control window's status from the shell", async () => {
    const stored = { listening: true, micOpen: true, pttDown: false, mode: "cloud", snaps: 1 };
    const h = await attached({ overlay_status_get: () => stored });
    expect(h.calls.map((c) => c.cmd)).toEqual(["plugin:window|set_opacity", "hotkeys_get", "overlay_status_get"]);
    expect(h.emits("overlay-hello")).toEqual([]);
    expect(h.model.state.answerCombo).toBe("ctrl+shift+space");
    expect(h.model.state.status).toEqual(stored);
    // Sent to the overlay only.
    h.send("overlay-state", { listening: true, micOpen: false, pttDown: true, mode: "local", snaps: 2 }, "overlay");
    expect(h.model.state.status).toEqual({ listening: true, micOpen: false, pttDown: true, mode: "local", snaps: 2 });
  });

  it("a status sent while the stored one is read is not replaced by it", async () => {
    let answer: (v: unknown) => void = () => {};
    const h = harness({ overlay_status_get: () => new Promise((r) => (answer = r)) });
    await h.model.attach();
    const newer = { listening: false, micOpen: false, pttDown: false, mode: "auto", snaps: 0 };
    h.send("overlay-state", newer, "overlay");
    answer({ listening: true, micOpen: false, pttDown: false, mode: "auto", snaps: 0 });
    await flush();
    expect(h.model.state.status).toEqual(newer);
  });

  it("with no status stored yet it shows none", async () => {
    const h = await attached();
    expect(h.model.state.status).toBeNull();
  });

  it.each<[string, Reply]>([
    ["fails", () => {
      throw "no map";
    }],
    ["has no answer binding", () => ({ "push-to-talk": "f9" })],
  ])("a hotkey map that %s leaves the default hint", async (_name, reply) => {
    const h = await attached({ hotkeys_get: reply });
    expect(h.model.state.answerCombo).toBe("Ctrl+Shift+Space");
  });

  it("opacity and pace follow the control window; the window applies the opacity", async () => {
    const h = await attached();
    expect(h.model.state).toMatchObject({ opacity: 0.9, wpm: 185 });
    h.send("overlay-opacity", 0.4);
    h.send("crawl-wpm", 220);
    h.send("overlay-opacity", "loud");
    h.send("overlay-opacity", 3);
    expect(h.model.state).toMatchObject({ opacity: 1, wpm: 220 });
    const applied = h.calls.filter((c) => c.cmd === "plugin:window|set_opacity").map((c) => c.args);
    expect(applied).toEqual([{ value: 0.9 }, { value: 0.4 }, { value: 1 }]);
  });

  it("the typed-question box sends trimmed questions and tells the shell when it closes", async () => {
    const h = await attached();
    h.send("hotkey", "overlay-chat");
    h.model.setComposerText("  How do B-trees split?  ");
    h.model.submitComposer();
    h.model.setComposerText("   ");
    h.model.submitComposer();
    expect(h.calls.filter((c) => c.cmd === "overlay_ask").map((c) => c.args)).toEqual([{ question: "How do B-trees split?" }]);
    expect(h.model.state).toMatchObject({ composerOpen: true, composerText: "   " });
    h.model.setComposerText("draft");
    h.send("hotkey", "overlay-chat");
    expect(h.model.state).toMatchObject({ composerOpen: false, composerText: "draft" });
    h.send("hotkey", "overlay-chat");
    h.model.closeComposer();
    expect(h.model.state).toMatchObject({ composerOpen: false, composerText: "" });
    await flush();
    expect(h.calls.filter((c) => c.cmd === "overlay_focusable").map((c) => c.args)).toEqual([{ on: false }, { on: false }]);
  });

  it("pills send their events", async () => {
    const h = await attached();
    h.model.toggleMic();
    h.model.retry("retry-wa");
    h.model.hide();
    await flush();
    expect(h.emits("mic-toggle")).toEqual([null]);
    expect(h.emits("solve-retry")).toEqual(["retry-wa"]);
    expect(h.calls.some((c) => c.cmd === "overlay_toggle")).toBe(true);
  });
});

describe("navigation and the new-answer jump", () => {
  it("back walks to the oldest, forward returns past the newest to the current answer", async () => {
    const h = await attached();
    h.model.stepForward();
    h.model.stepBack();
    expect(h.scrolls).toEqual([]);
    for (const [i, t] of [0, 20_000, 40_000, 60_000].entries()) {
      h.at(t);
      h.answer(`q${i}`, [`A${i}.`]);
    }
    h.scrolls.length = 0;
    h.model.stepForward();
    for (let i = 0; i < 4; i++) h.model.stepBack();
    expect(h.scrolls).toEqual(["past 2", "past 1", "past 0", "past 0"]);
    h.scrolls.length = 0;
    for (let i = 0; i < 3; i++) h.model.stepForward();
    expect(h.scrolls).toEqual(["past 1", "past 2", "current"]);
    expect(h.model.navIndex).toBeNull();
    h.model.showNewestPast();
    expect(h.model.navIndex).toBe(2);
    h.send("hotkey", "overlay-prev");
    expect(h.model.navIndex).toBeNull();
  });

  it.each<[string, number[], string[]]>([
    ["answers far apart all jump", [0, 10_000, 30_000], ["current", "current", "current"]],
    ["a second start 5 s later does not", [0, 5_000], ["current"]],
    ["three starts within 15 s: the third does not", [0, 4_000, 14_500], ["current"]],
  ])("%s", async (_name, starts, scrolls) => {
    const h = await attached();
    for (const t of starts) {
      h.at(t);
      h.answer("", ["x."], null);
    }
    expect(h.scrolls).toEqual(scrolls);
  });

  it("while the interviewer speaks the jump waits for silence, unless the wheel turns", async () => {
    const h = await attached();
    h.send("speech-activity", { active: true, ts_ms: 1 });
    h.answer("", ["first."]);
    expect(h.scrolls).toEqual([]);
    h.send("speech-activity", { active: false, ts_ms: 2 });
    expect(h.scrolls).toEqual(["current"]);
    h.tick(20_000);
    h.send("speech-activity", { active: true, ts_ms: 3 });
    h.answer("", ["second."]);
    h.model.onWheel();
    h.send("speech-activity", { active: false, ts_ms: 4 });
    expect(h.scrolls).toEqual(["current"]);
  });

  it("the wheel and the hotkey switch the teleprompter", async () => {
    const h = await attached();
    h.send("hotkey", "overlay-scroll");
    expect(h.model.state.autoScroll).toBe(true);
    h.model.onWheel();
    expect(h.model.state.autoScroll).toBe(false);
    h.send("hotkey", "overlay-opacity-up");
    expect(h.model.state.autoScroll).toBe(false);
  });
});

describe("small reckonings", () => {
  it.each<[number, number, number, number]>([
    [185, 390, 21, 1.9425],
    // Narrow windows still count three words a line.
    [180, 60, 20, 6],
    [0, 390, 21, 0],
  ])("teleprompter at %i wpm, %i px wide, %i px lines: %f px a tick", (wpm, width, line, step) => {
    expect(crawlStep(wpm, width, line)).toBeCloseTo(step, 10);
  });

  it.each<[string | null, number]>([
    ["21px", 21],
    ["normal", 20],
    ["0px", 20],
    [null, 20],
  ])("line height %s reads as %i", (computed, px) => {
    expect(lineHeightOf(computed)).toBe(px);
  });

  it.each<[string, string]>([
    ["llama-3.1-8b", "llama-3.1-8b"],
    ["meta-llama/llama-3.3-70b-versatile", "llama-3.3-70b-v…"],
    ["org/sixteen-chars-xx", "sixteen-chars-xx"],
    ["trailing/", ""],
  ])("shortModelName(%s) = %s", (model, short) => {
    expect(shortModelName(model)).toBe(short);
  });
});

describe("the microphone pill", () => {
  const ALWAYS = "Mic always on — click for push-to-talk";
  const PTT = "Mic push-to-talk — click to keep it open";
  it.each<[boolean, boolean, boolean, string, string, boolean]>([
    [true, true, false, "🎙 mic live", ALWAYS, true],
    [true, false, true, "🎙 mic live", PTT, true],
    [true, false, false, "🔇 mic muted", PTT, false],
    [false, true, false, "🎙 mic: always on", ALWAYS, false],
    [false, false, true, "🎙 mic: push-to-talk", PTT, false],
  ])("listening %s, open %s, key down %s: %s", (listening, micOpen, pttDown, text, label, live) => {
    expect(micPill({ listening, micOpen, pttDown, mode: "auto", snaps: 0 })).toEqual({ text, label, live });
  });
});

describe("the window rectangle", () => {
  it.each<[string | null, unknown]>([
    ['{"w":400,"h":300,"x":-20,"y":15}', { w: 400, h: 300, x: -20, y: 15 }],
    ['{"w":400.4,"h":300,"x":1.6,"y":0}', { w: 400, h: 300, x: 2, y: 0 }],
    [null, null],
    ["not json", null],
    ['{"w":"400","h":300,"x":0,"y":0}', null],
    ['{"w":0,"h":300,"x":0,"y":0}', null],
    ['{"w":400,"h":300,"x":null,"y":0}', null],
    ["[1,2,3,4]", null],
  ])("parseRect(%s)", (stored, rect) => {
    expect(parseRect(stored)).toEqual(rect);
  });

  // Two outputs of one 2560-wide screen, side by side.
  const two = [
    { x: 0, y: 0, width: 1280, height: 1024 },
    { x: 1280, y: 0, width: 1280, height: 1024 },
  ];
  const one = [{ x: 0, y: 0, width: 1920, height: 1080 }];
  it.each<[string, [number, number, number, number], typeof two | null, [number, number, number, number]]>([
    ["negative corner goes to 0", [400, 300, -20, -5], one, [400, 300, 0, 0]],
    ["beyond a smaller screen comes back", [400, 300, 2500, 1200], one, [400, 300, 1520, 780]],
    ["larger than the screen shrinks", [3000, 300, 10, 10], one, [1920, 300, 0, 10]],
    ["no monitor known: only the 0 limit", [400, 300, 5000, -1], null, [400, 300, 5000, 0]],
    ["on the second monitor it stays", [460, 300, 1600, 40], two, [460, 300, 1600, 40]],
    ["across both monitors it stays", [460, 300, 1000, 40], two, [460, 300, 1000, 40]],
    ["past the second monitor's edge: back on it", [460, 300, 2400, 900], two, [460, 300, 2100, 724]],
    ["its monitor gone: on the nearest one left", [460, 300, 1600, 40], [two[0]], [460, 300, 820, 40]],
  ])("clampRect: %s", (_name, [w, h, x, y], monitors, [W, H, X, Y]) => {
    expect(clampRect({ w, h, x, y }, monitors)).toEqual({ w: W, h: H, x: X, y: Y });
  });

  it("centres across the available width, 12 logical pixels down", () => {
    expect(centredPosition(1280, 1.5, 600)).toEqual({ x: 660, y: 18 });
    expect(centredPosition(300, 1, 600)).toEqual({ x: 0, y: 12 });
  });

  function windowBridge(over: Record<string, Reply> = {}) {
    const h = harness({
      "plugin:window|scale_factor": () => 1.5,
      "plugin:window|inner_size": () => ({ width: 600, height: 450 }),
      "plugin:window|outer_position": () => ({ x: 30, y: 40 }),
      "plugin:window|set_size": () => null,
      "plugin:window|set_position": () => null,
      ...over,
    });
    const stored = new Map<string, string>();
    const store = { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v) };
    const ops = () => h.calls.filter((c) => c.cmd.startsWith("plugin:window|set_")).map((c) => [c.cmd, c.args]);
    return { ...h, stored, store, ops };
  }
  const screen = { width: 1280, height: 800, availWidth: 1280 };

  it("a stored rectangle is restored in physical pixels and kept on the screen", async () => {
    const w = windowBridge({ "plugin:window|available_monitors": () => { throw "not listed"; } });
    w.stored.set(RECT_KEY, JSON.stringify({ w: 500, h: 400, x: 3000, y: -9 }));
    await restoreRect(w.bridge, w.store, screen);
    expect(w.ops()).toEqual([
      ["plugin:window|set_size", { value: { Physical: { width: 500, height: 400 } } }],
      ["plugin:window|set_position", { value: { Physical: { x: 1420, y: 0 } } }],
    ]);
  });

  it("a rectangle on a second monitor comes back there", async () => {
    const monitor = (x: number) => ({ position: { x, y: 0 }, size: { width: 1280, height: 1024 }, scaleFactor: 1 });
    const w = windowBridge({ "plugin:window|available_monitors": () => [monitor(0), monitor(1280)] });
    w.stored.set(RECT_KEY, JSON.stringify({ w: 460, h: 300, x: 1600, y: 40 }));
    await restoreRect(w.bridge, w.store, screen);
    expect(w.ops().at(-1)).toEqual(["plugin:window|set_position", { value: { Physical: { x: 1600, y: 40 } } }]);
  });

  it.each<[string, string | null, Record<string, Reply>]>([
    ["nothing stored", null, {}],
    ["unusable", '{"w":1}', {}],
    ["applying it fails", '{"w":500,"h":400,"x":0,"y":0}', { "plugin:window|set_size": () => { throw "gone"; } }],
  ])("%s: the window is centred", async (_name, stored, over) => {
    const w = windowBridge(over);
    if (stored !== null) w.stored.set(RECT_KEY, stored);
    await restoreRect(w.bridge, w.store, screen);
    expect(w.ops().at(-1)).toEqual(["plugin:window|set_position", { value: { Physical: { x: 660, y: 18 } } }]);
  });

  describe("saving", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it("writes once, 300 ms after the last move or resize", async () => {
      const w = windowBridge();
      const saver = new RectSaver(w.bridge, w.store);
      saver.touch();
      await vi.advanceTimersByTimeAsync(200);
      saver.touch();
      await vi.advanceTimersByTimeAsync(299);
      expect(w.stored.has(RECT_KEY)).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(JSON.parse(w.stored.get(RECT_KEY) ?? "null")).toEqual({ w: 600, h: 450, x: 30, y: 40 });
      expect(w.calls.filter((c) => c.cmd === "plugin:window|inner_size")).toHaveLength(1);
      saver.touch();
      saver.cancel();
      await vi.advanceTimersByTimeAsync(1000);
      expect(w.calls.filter((c) => c.cmd === "plugin:window|inner_size")).toHaveLength(1);
    });

    it("a failing read writes nothing", async () => {
      const w = windowBridge({ "plugin:window|outer_position": () => { throw "no window"; } });
      new RectSaver(w.bridge, w.store).touch();
      await vi.advanceTimersByTimeAsync(300);
      expect(w.stored.size).toBe(0);
    });
  });
});
