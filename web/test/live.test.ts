import { describe, expect, it } from "vitest";
import { defaultPrefs, mergePrefs, type Prefs } from "../src/frame/prefs";
import { MAIN_HOTKEY_ACTIONS, type MainHotkeyAction } from "../src/frame/hotkeyActions";
import { createMainModels } from "../src/main/models";
import { LiveSession, opacityStep } from "../src/session/live";
import { fakeBridge, type Reply } from "./support/fakeBridge";

// The window's session over a bridge whose calls are recorded and answered from a table; events
// are delivered as the shell does, with their target.
function harness(replies: Record<string, Reply> = {}, prefsOver: Partial<Prefs> = {}) {
  const { bridge, calls, cmds, emits, argsOf } = fakeBridge({
    overlay_status_set: () => null,
    session_start: () => null,
    session_stop: () => null,
    session_end: () => null,
    assist_cancel: () => null,
    warm_connection: () => null,
    mic_open_set: () => null,
    mic_open_get: () => true,
    hotkeys_get: () => ({ "push-to-talk": "ctrl+alt+space" }),
    assist_generate: () => "answer",
    ...replies,
  });
  let prefs = mergePrefs(defaultPrefs(), { whisperPath: "/models/ggml-base.en.bin", mode: "auto", ...prefsOver });
  let clock = 1_000;
  const live = new LiveSession({
    bridge,
    now: () => clock,
    prefs: () => prefs,
    updatePrefs: (c) => (prefs = mergePrefs(prefs, c)),
  });
  return {
    live,
    bridge,
    calls,
    cmds,
    emits,
    // The statuses handed to the shell for the overlay.
    statuses: () => argsOf("overlay_status_set"),
    tick: (ms: number) => (clock += ms),
    setPrefs: (c: Partial<Prefs>) => (prefs = mergePrefs(prefs, c)),
    prefs: () => prefs,
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("Listen, Stop and End", () => {
  it("Listen starts with the model and speech mode, warms the cloud provider and resets the marks", async () => {
    const h = harness({}, { sttMode: "cloud", cloudProvider: "groq" });
    let resets = 0;
    h.live.onReset(() => resets++);
    h.live.marks = { answeredUpTo: 50, prevAnsweredUpTo: 20, lastAnswerAt: 3 };
    await h.live.toggleListening();
    const shown = ["plugin:event|emit", "overlay_status_set"];
    expect(h.calls.filter((c) => !shown.includes(c.cmd)).map((c) => [c.cmd, c.args])).toEqual([
      ["session_start", { modelPath: "/models/ggml-base.en.bin", sttMode: "cloud" }],
      ["warm_connection", { provider: "groq" }],
    ]);
    expect(h.live.marks).toEqual({ answeredUpTo: -1, prevAnsweredUpTo: -1, lastAnswerAt: 1_000 });
    expect(resets).toBe(1);
    expect(h.live.view).toMatchObject({ listening: true, busy: false, sessionModel: "ggml-base.en.bin" });
  });

  it("Listen in local mode opens no connection", async () => {
    const h = harness({}, { mode: "local" });
    await h.live.toggleListening();
    expect(h.cmds()).not.toContain("warm_connection");
    expect(h.live.view.listening).toBe(true);
  });

  it("a failed start shows its text and stays not listening", async () => {
    const h = harness({ session_start: () => Promise.reject("already listening") });
    await h.live.toggleListening();
    expect(h.live.view).toMatchObject({ listening: false, busy: false, sessionError: "already listening" });
    expect(h.cmds()).not.toContain("warm_connection");
  });

  it("a press while a command is in flight does nothing", async () => {
    let release!: () => void;
    const h = harness({ session_start: () => new Promise<null>((r) => (release = () => r(null))) });
    const first = h.live.toggleListening();
    await flush();
    await h.live.toggleListening();
    await h.live.endSession();
    expect(h.cmds().filter((c) => c.startsWith("session_"))).toEqual(["session_start"]);
    release();
    await first;
  });

  it("Stop keeps the transcript and the marks; a failed stop stays listening", async () => {
    const h = harness();
    await h.live.toggleListening();
    h.live.onTranscript({ channel: "interviewer", text: "hi", kind: "final", ts_ms: 1, end_ms: 2 });
    h.live.marks.answeredUpTo = 1;
    await h.live.toggleListening();
    expect(h.live.view).toMatchObject({ listening: false, sessionModel: "" });
    expect(h.live.view.transcript).toHaveLength(1);
    expect(h.live.marks.answeredUpTo).toBe(1);

    const g = harness({ session_stop: () => Promise.reject("stop failed") });
    await g.live.toggleListening();
    await g.live.toggleListening();
    expect(g.live.view).toMatchObject({ listening: true, sessionError: "stop failed", busy: false });
  });

  // Listening, with a line, a question, an answer on screen and one being prepared; gives how
  // often the interview was cleared since.
  async function midInterview(h: ReturnType<typeof harness>) {
    await h.live.toggleListening();
    h.live.onTranscript({ channel: "interviewer", text: "Why Rust?", kind: "final", ts_ms: 1, end_ms: 2 });
    h.live.setQuestion("Why Rust?");
    h.live.pane.onToken("Because of the ledger.");
    h.live.marks.answeredUpTo = 1;
    h.live.queued = { question: "Why Rust?", prevAnsweredUpTo: -1, ready: null };
    let cleared = 0;
    h.live.onClear(() => cleared++);
    h.calls.length = 0;
    return () => cleared;
  }

  it("End cancels the answer, ends the session, clears everything and the overlay", async () => {
    const h = harness();
    const ended = await midInterview(h);
    await h.live.endSession();
    const order = h.cmds();
    expect(order.indexOf("assist_cancel")).toBeLessThan(order.indexOf("session_end"));
    expect(h.emits("overlay-clear")).toEqual([null]);
    expect(h.live.view).toMatchObject({ listening: false, transcript: [], question: "", sessionModel: "", busy: false });
    const { answer, ...pane } = h.live.pane.state;
    expect(pane).toEqual({ text: "", status: "idle", latency: null, cutShort: false, backend: null, error: null });
    expect(answer.since(0)).toBe("");
    // The answer being prepared for the old interview is dropped.
    expect(h.live.queued).toBeNull();
    expect(ended()).toBe(1);
  });

  it("a wipe of all data clears the interview from both windows and goes on listening", async () => {
    const h = harness();
    const cleared = await midInterview(h);
    h.live.dataWiped();
    expect(h.cmds().filter((c) => !c.startsWith("plugin:event"))).toEqual(["assist_cancel"]);
    expect(h.emits("overlay-clear")).toEqual([null]);
    expect(h.live.view).toMatchObject({ listening: true, transcript: [], question: "", sessionModel: "ggml-base.en.bin" });
    expect(h.live.pane.state).toMatchObject({ text: "", status: "idle", backend: null });
    expect(h.live.queued).toBeNull();
    expect(h.live.marks.answeredUpTo).toBe(-1);
    expect(cleared()).toBe(1);
    // The session still listening fills the empty view again.
    h.live.onTranscript({ channel: "interviewer", text: "Next one?", kind: "final", ts_ms: 5, end_ms: 6 });
    expect(h.live.view.transcript.map((e) => e.text)).toEqual(["Next one?"]);
  });

  it("a failing session_end changes nothing but the error line", async () => {
    const h = harness({ session_end: () => Promise.reject("store gone") });
    await h.live.toggleListening();
    h.live.onTranscript({ channel: "candidate", text: "me", kind: "final", ts_ms: 1, end_ms: 2 });
    h.live.setQuestion("kept");
    h.live.marks.answeredUpTo = 7;
    await h.live.endSession();
    expect(h.live.view).toMatchObject({ listening: true, question: "kept", sessionError: "store gone", busy: false });
    expect(h.live.view.transcript).toHaveLength(1);
    expect(h.live.marks.answeredUpTo).toBe(7);
    expect(h.emits("overlay-clear")).toEqual([]);
  });
});

describe("microphone and overlay status", () => {
  it("the mic switch flips at once and flips back when the command fails", async () => {
    const h = harness({ mic_open_set: (a) => (a.open ? Promise.reject("no") : null) });
    h.live.toggleMic();
    expect(h.live.view.micOpen).toBe(true);
    await flush();
    expect(h.live.view.micOpen).toBe(false);
  });

  it("hands the status to the shell on mount and on each change, and not for other changes", async () => {
    const h = harness();
    const off = h.live.attach();
    await flush();
    const statuses = h.statuses();
    // Mount, then the start-up microphone value.
    expect(statuses[0]).toEqual({ listening: false, micOpen: false, pttDown: false, mode: "auto", snaps: 0 });
    expect(statuses.at(-1)).toMatchObject({ micOpen: true });
    expect(h.live.view.pttCombo).toBe("ctrl+alt+space");
    const n = statuses.length;
    h.bridge.deliver("ptt", true);
    h.bridge.deliver("transcript", { channel: "interviewer", text: "x", kind: "partial", ts_ms: 0, end_ms: 1 });
    h.setPrefs({ mode: "cloud" });
    h.live.prefsChanged();
    h.live.prefsChanged();
    await flush();
    expect(h.statuses().slice(n)).toEqual([
      { listening: false, micOpen: true, pttDown: true, mode: "auto", snaps: 0 },
      { listening: false, micOpen: true, pttDown: true, mode: "cloud", snaps: 0 },
    ]);
    expect(h.emits("overlay-state")).toEqual([]);
    off();
  });
});

describe("events and hotkeys", () => {
  it("routes the window's events and ignores answer events meant for another window", async () => {
    const h = harness();
    const off = h.live.attach();
    await flush();
    const b = h.bridge;
    b.deliver("transcript", { channel: "candidate", text: "I wo", kind: "partial", ts_ms: 100, end_ms: 200 });
    b.deliver("transcript", { channel: "interviewer", text: "Why?", kind: "final", ts_ms: 300, end_ms: 900 });
    b.deliver("transcript", { channel: "candidate", text: "I worked", kind: "final", ts_ms: 100, end_ms: 700 });
    b.deliver("speech-activity", { active: false, ts_ms: 900 });
    b.deliver("error", { code: "audio", message: "Interviewer capture ended — audio device disconnected?", recoverable: true });
    b.deliver("assist-token", "for the overlay", "overlay");
    b.deliver("assist-token", "ours", "main");
    b.deliver("assist-token", " and everyone's", null);
    const v = h.live.view;
    expect(v.transcript.map((e) => e.text)).toEqual(["I worked", "Why?"]);
    expect(v.speech).toMatchObject({ active: false, endedAtWall: 1_000, seq: 1 });
    expect(v.sessionError).toBe("Interviewer capture ended — audio device disconnected?");
    expect(h.live.pane.state.text).toBe("ours and everyone's");
    off();
    await flush();
    b.deliver("transcript", { channel: "interviewer", text: "late", kind: "final", ts_ms: 5_000, end_ms: 6_000 });
    expect(h.live.view.transcript).toHaveLength(2);
  });

  it("has a handler for each of its hotkey actions once the main window's models are built", () => {
    const f = fakeBridge({ mic_open_get: () => false, hotkeys_get: () => ({}) });
    const m = createMainModels({ bridge: f.bridge, prefs: defaultPrefs, updatePrefs: () => {}, onUpdate: () => {}, confirm: async () => true, now: () => 0 });
    const offSolve = m.solve.attach();
    expect(MAIN_HOTKEY_ACTIONS.filter((a) => !m.live.hotkeyHandlers.has(a))).toEqual([]);
    offSolve();
  });

  it("acts on its hotkey actions only", async () => {
    const h = harness();
    const seen: string[] = [];
    h.live.hotkeyHandlers.set("answer-latest", () => seen.push("answer-latest"));
    // The type keeps other actions out; the event's payload is not typed.
    h.live.hotkeyHandlers.set("panic-hide" as MainHotkeyAction, () => seen.push("panic-hide"));
    h.live.handleHotkey("answer-latest");
    h.live.handleHotkey("panic-hide");
    h.live.handleHotkey("overlay-toggle");
    h.live.handleHotkey(42);
    expect(seen).toEqual(["answer-latest"]);
    h.live.handleHotkey("overlay-opacity-down");
    expect(h.prefs().overlayOpacity).toBe(0.9);
    h.live.handleHotkey("listen-toggle");
    await flush();
    expect(h.live.view.listening).toBe(true);
    h.live.handleHotkey("session-end");
    await flush();
    expect(h.live.view.listening).toBe(false);
    expect(h.emits("overlay-opacity")).toEqual([0.9]);
  });

  it.each([
    [1, -0.1, 0.9],
    [0.05, -0.1, 0],
    [0, -0.1, 0],
    [0.95, 0.1, 1],
    [0.95, -0.1, 0.85],
    [0.93, 0.1, 1],
  ])("opacityStep(%d, %d) is %d", (from, delta, to) => expect(opacityStep(from, delta)).toBe(to));

  it("Generate sends manual with an empty conversation; the keyboard request is not manual", async () => {
    const h = harness();
    h.live.setQuestion("What is a mutex?");
    await h.live.generate();
    h.live.pane.onDone({ latency_ms: 5 });
    await h.live.generateFromKeyboard();
    const sent = h.calls.filter((c) => c.cmd === "assist_generate").map((c) => (c.args as { args: Record<string, unknown> }).args);
    expect(sent.map((a) => [a.question, a.manual, a.conversation])).toEqual([
      ["What is a mutex?", true, []],
      ["What is a mutex?", false, []],
    ]);
  });
});
