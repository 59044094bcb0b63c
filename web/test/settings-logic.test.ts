import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WARM_INTERVAL_MS } from "../src/frame/constants";
import { defaultPrefs, mergePrefs, type Prefs } from "../src/frame/prefs";
import { ALTGR_HINT, HotkeyEditor, RECORD_LIMIT_MS } from "../src/main/hotkeyEditor";
import { diagRows } from "../src/main/panels";
import { NO_TRAITS } from "../src/frame/providers";
import {
  chosenSpeechModel,
  cloudSttHelp,
  isCompleteHttpUrl,
  localPluginNote,
  readiness,
  SetupModel,
  slotPlan,
  type SetupStatus,
} from "../src/main/setup";
import { Switches } from "../src/main/switches";
import { fakeBridge, flush, keyEvent, type Reply } from "./support/fakeBridge";

const key = keyEvent;

describe("native switches", () => {
  it("start from the getters; a failed getter keeps its initial value", async () => {
    const f = fakeBridge({
      capture_protect_get: () => false,
      overlay_click_through_get: () => true,
      taskbar_hide_get: () => {
        throw "settings unreadable";
      },
      hotkey_force_get: () => true,
    });
    const s = new Switches(f.bridge);
    s.load();
    await flush();
    expect(s.state).toMatchObject({ captureProtect: false, clickThrough: true, taskbarHide: false, forceHotkeys: true });
  });

  it.each([
    ["clickThrough", "overlay_click_through_set"],
    ["taskbarHide", "taskbar_hide_set"],
    ["forceHotkeys", "hotkey_force_set"],
  ] as const)("%s shows the new state at once and switches back quietly when %s fails", async (name, cmd) => {
    let answer: (ok: boolean) => void = () => {};
    const f = fakeBridge({ [cmd]: () => new Promise((res, rej) => (answer = (ok) => (ok ? res(null) : rej("refused")))) });
    const s = new Switches(f.bridge);
    const first = s.toggle(name);
    expect(s.state[name]).toBe(true);
    await flush();
    answer(true);
    await first;
    expect(s.state[name]).toBe(true);
    const second = s.toggle(name);
    expect(s.state[name]).toBe(false);
    await flush();
    answer(false);
    await second;
    expect(s.state[name]).toBe(true);
    expect(s.state.captureError).toBe("");
    expect(f.argsOf(cmd)).toEqual([{ on: true }, { on: false }]);
  });

  it("capture protection refused by the desktop reads off and keeps the reason", async () => {
    const f = fakeBridge({
      capture_protect_get: () => false,
      capture_protect_set: (a) => {
        if (a.on) throw "content protection is not available on X11";
        return null;
      },
    });
    const s = new Switches(f.bridge);
    s.load();
    await flush();
    await s.toggle("captureProtect");
    expect(s.state.captureProtect).toBe(false);
    expect(s.state.captureError).toBe("content protection is not available on X11");
    // Switching off works and clears the reason.
    await s.toggle("captureProtect");
    await s.toggle("captureProtect");
    expect(s.state.captureError).toBe("content protection is not available on X11");
  });

  it("follows the click-through event and ignores payloads that are not booleans", () => {
    const s = new Switches(fakeBridge().bridge);
    s.clickThroughChanged(true);
    s.clickThroughChanged("no");
    expect(s.state.clickThrough).toBe(true);
  });
});

describe("hotkey editor", () => {
  const MAP = { "answer-latest": "ctrl+shift+space", "push-to-talk": "ctrl+alt+space" };

  async function loaded(table: Record<string, Reply> = {}) {
    const f = fakeBridge({ hotkeys_get: () => MAP, hotkeys_suspend: () => null, hotkeys_set: () => null, ...table });
    const e = new HotkeyEditor(f.bridge);
    await e.load();
    return { f, e, suspends: () => f.argsOf("hotkeys_suspend").map((a) => a.on) };
  }

  it("Escape ends the recording unchanged and Apply stays disabled", async () => {
    const { e, suspends } = await loaded();
    expect(e.state.applied).toEqual(MAP);
    expect(e.dirty).toBe(false);
    e.record("answer-latest");
    expect(e.state.recording).toBe("answer-latest");
    e.keyDown(key("Escape", "Escape"));
    expect(e.state.recording).toBeNull();
    expect(e.state.edited).toEqual(MAP);
    expect(e.dirty).toBe(false);
    await flush();
    expect(suspends()).toEqual([true, false]);
  });

  it("a modifier alone records nothing; Ctrl+K records ctrl+k; typing the old one back makes the maps equal", async () => {
    const { e, suspends } = await loaded();
    e.record("answer-latest");
    e.keyDown(key("Control", "ControlLeft", { ctrlKey: true }));
    e.keyDown(key("Shift", "ShiftLeft", { shiftKey: true }));
    expect(e.state.recording).toBe("answer-latest");
    e.keyDown(key("k", "KeyK", { ctrlKey: true }));
    await flush();
    expect(e.state.recording).toBeNull();
    expect(e.state.edited["answer-latest"]).toBe("ctrl+k");
    expect(e.dirty).toBe(true);
    e.edit("answer-latest", "ctrl+shift+space");
    expect(e.dirty).toBe(false);
    await flush();
    // Each modifier alone suspends again, restarting the program's time limit.
    expect(suspends()).toEqual([true, true, true, false]);
  });

  it("records the symbol the pressed key gives on the active layout, as the program reads it", async () => {
    // A German layout: z on the key the US one has y on, sharp s beside the 0 key.
    const names: Record<string, string> = { KeyY: "z", Minus: "ssharp" };
    const { f, e, suspends } = await loaded({ hotkey_key_name: (a) => names[String(a.code)] ?? "" });
    e.record("snap-add");
    e.keyDown(key("AltGraph", "AltRight"));
    e.keyUp(key("AltGraph", "AltRight"));
    e.keyDown(key("Z", "KeyY", { ctrlKey: true, shiftKey: true }));
    // Keys pressed while the program is asked are dropped; the first one is recorded.
    e.keyDown(key("x", "KeyX", { ctrlKey: true }));
    expect(e.state.recording).toBe("snap-add");
    await flush();
    expect(e.state.recording).toBeNull();
    expect(e.state.edited["snap-add"]).toBe("ctrl+shift+z");
    expect(f.argsOf("hotkey_key_name")).toEqual([{ code: "KeyY" }]);

    e.record("retry-wa");
    e.keyDown(key("?", "Minus", { ctrlKey: true, altKey: true }));
    await flush();
    expect(e.state.edited["retry-wa"]).toBe("ctrl+alt+ssharp");
    // A key of no layout (the program names none) keeps its own name.
    e.record("retry-tle");
    e.keyDown(key("F5", "F5", { ctrlKey: true }));
    await flush();
    expect(e.state.edited["retry-tle"]).toBe("ctrl+f5");
    expect(suspends()).toEqual([true, true, false, true, false, true, false]);
  });

  // On a German layout AltGr+E gives €, and Ctrl+AltGr+Q gives @: written as e and ctrl+q they
  // would take those keys from every app, so the recorder waits and says why, and takes the
  // next combination once AltGr is let go. (It wrote e and ctrl+q.)
  it("a key pressed with AltGr is not recorded: the recording waits and says so", async () => {
    const { f, e, suspends } = await loaded({ hotkey_key_name: (a) => ({ KeyE: "e", KeyQ: "q", KeyY: "z" })[String(a.code)] ?? "" });
    e.record("snap-add");
    e.keyDown(key("AltGraph", "AltRight"));
    e.keyDown(key("€", "KeyE"));
    e.keyDown(key("Control", "ControlLeft", { ctrlKey: true }));
    e.keyDown(key("@", "KeyQ", { ctrlKey: true }));
    await flush();
    expect(e.state.recording).toBe("snap-add");
    expect(e.state.recordHint).toBe(ALTGR_HINT);
    expect(e.state.edited).toEqual(MAP);
    // An engine that tells the modifier only with the key.
    e.keyUp(key("AltGraph", "AltRight"));
    e.keyDown({ ...key("€", "KeyE"), getModifierState: (m: string) => m === "AltGraph" });
    await flush();
    expect(e.state.recording).toBe("snap-add");
    expect(f.argsOf("hotkey_key_name")).toEqual([]);

    e.keyDown(key("Z", "KeyY", { ctrlKey: true, shiftKey: true }));
    await flush();
    expect(e.state.recording).toBeNull();
    expect(e.state.recordHint).toBeNull();
    expect(e.state.edited["snap-add"]).toBe("ctrl+shift+z");
    // Each refused key restarted the program's time limit, as a modifier alone does.
    expect(suspends()).toEqual([true, true, true, true, true, true, false]);
  });

  it("a recording ended while the key is named writes nothing", async () => {
    let answer: (name: string) => void = () => {};
    const { e } = await loaded({ hotkey_key_name: () => new Promise((done) => (answer = done)) });
    e.record("snap-add");
    e.keyDown(key("Z", "KeyY", { ctrlKey: true }));
    e.keyDown(key("Escape", "Escape"));
    answer("z");
    await flush();
    expect(e.state.recording).toBeNull();
    expect(e.state.edited).toEqual(MAP);
  });

  describe("left open", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it("ends by itself after the time limit with no key; a key that keeps it waiting restarts the limit", async () => {
      const { e, suspends } = await loaded();
      e.record("answer-latest");
      vi.advanceTimersByTime(RECORD_LIMIT_MS - 1000);
      e.keyDown(key("Control", "ControlLeft", { ctrlKey: true }));
      vi.advanceTimersByTime(RECORD_LIMIT_MS - 1000);
      expect(e.state.recording).toBe("answer-latest");
      vi.advanceTimersByTime(1000);
      expect(e.state.recording).toBeNull();
      expect(e.state.edited).toEqual(MAP);
      // A recording ended some other way leaves no limit behind to end the next one early.
      e.record("push-to-talk");
      e.keyDown(key("Escape", "Escape"));
      e.record("panic-hide");
      vi.advanceTimersByTime(RECORD_LIMIT_MS - 1);
      expect(e.state.recording).toBe("panic-hide");
      await vi.runAllTimersAsync();
      expect(suspends()).toEqual([true, true, false, true, false, true, false]);
    });
  });

  it("moving to another row, clicking the same row and closing the window each end the suspension", async () => {
    const { e, suspends } = await loaded();
    e.record("answer-latest");
    e.record("push-to-talk");
    expect(e.state.recording).toBe("push-to-talk");
    e.record("push-to-talk");
    expect(e.state.recording).toBeNull();
    e.record("panic-hide");
    e.stopRecording();
    e.stopRecording();
    await flush();
    expect(suspends()).toEqual([true, false, true, false, true, false]);
  });

  it("Apply sends the edited map and adopts it; a failure shows its text; Reset brings the applied map back", async () => {
    let fail = true;
    const { f, e } = await loaded({
      hotkeys_set: () => {
        if (fail) throw "answer-latest (ctrl+k): HotKey already registered";
        return null;
      },
    });
    e.edit("answer-latest", "ctrl+k");
    await e.apply();
    expect(e.state.applyError).toBe("answer-latest (ctrl+k): HotKey already registered");
    expect(e.state.applied).toEqual(MAP);
    fail = false;
    await e.apply();
    expect(e.state.applyError).toBeNull();
    expect(e.state.applied["answer-latest"]).toBe("ctrl+k");
    expect(e.dirty).toBe(false);
    expect(f.argsOf("hotkeys_set").at(-1)).toEqual({ hotkeys: { ...MAP, "answer-latest": "ctrl+k" } });
    // Applying does not ask for the error text.
    expect(f.cmds()).not.toContain("hotkey_errors_get");
    e.edit("push-to-talk", "f9");
    e.reset();
    expect(e.state.edited).toEqual(e.state.applied);
  });

  it("Retry sends the applied map (not the edits), ignores its failure and reads the errors again", async () => {
    const texts = ["a (ctrl+a): failed; b (ctrl+b): failed", ""];
    const { f, e } = await loaded({
      hotkeys_set: () => {
        throw "still taken";
      },
      hotkey_errors_get: () => texts.shift(),
    });
    await e.fetchErrors();
    expect(e.state.errorText).toBe("a (ctrl+a): failed; b (ctrl+b): failed");
    e.edit("answer-latest", "ctrl+k");
    const running = e.retry();
    expect(e.state.retrying).toBe(true);
    await running;
    expect(e.state.retrying).toBe(false);
    expect(e.state.errorText).toBe("");
    expect(f.argsOf("hotkeys_set")).toEqual([{ hotkeys: MAP }]);
  });

  it("a failed hotkeys_get leaves both maps empty", async () => {
    const { e } = await loaded({
      hotkeys_get: () => {
        throw "no";
      },
    });
    expect(e.state.applied).toEqual({});
    expect(e.dirty).toBe(false);
  });
});

describe("key slots", () => {
  it.each<[string, boolean[], number[], number | null]>([
    ["nothing saved", [false, false, false, false, false], [], 0],
    ["0, 1 and 2 saved", [true, true, true, false, false], [0, 1, 2], 3],
    ["all five saved", [true, true, true, true, true], [0, 1, 2, 3, 4], null],
    ["0 and 2 saved", [true, false, true, false, false], [0, 2], 1],
    ["a short list", [true, true], [0, 1], 2],
    ["an empty list", [], [], 0],
  ])("%s", (_, slots, saved, next) => {
    expect(slotPlan(slots)).toEqual({ saved, next });
  });
});

describe("diagnostics rows", () => {
  const FULL = {
    mic_device: "Built-in Audio",
    loopback_device: null,
    whisper_model: "/m/ggml-small.en.bin",
    listening: true,
    store_ok: false,
    capture_protect: false,
    mic_open: false,
    overlay_click_through: true,
    hotkey_errors: "",
    answer_samples: 4,
    answer_p50_ms: 30,
    answer_p95_ms: 40,
    stt_partial_samples: 0,
    stt_partial_p50_ms: null,
    stt_partial_p95_ms: null,
    stt_final_samples: 12,
    stt_final_p50_ms: 210,
    stt_final_p95_ms: 480,
  };

  it("gives the twelve rows in order with their texts", () => {
    expect(diagRows(FULL)).toEqual([
      ["Microphone", "Built-in Audio"],
      ["Loopback (system audio)", "not found"],
      ["Whisper model", "/m/ggml-small.en.bin"],
      ["Listening", "yes"],
      ["Session store", "unavailable — answers not persisted"],
      ["Capture protection", "off"],
      ["Mic", "push-to-talk"],
      ["Overlay click-through", "on"],
      ["Hotkeys", "all registered"],
      ["Answer latency", "p50 30 ms · p95 40 ms (4 answers this run)"],
      ["STT partial decode", "no partials decoded yet"],
      ["STT final decode", "p50 210 ms · p95 480 ms (last 12 finals)"],
    ]);
  });

  it("reads empty counts and a fresh program's record", () => {
    const rows = new Map(diagRows({ answer_samples: 0, whisper_model: null, hotkey_errors: "x (ctrl+x): taken", mic_open: true }));
    expect(rows.get("Answer latency")).toBe("no answers yet this run");
    expect(rows.get("STT final decode")).toBe("no finals decoded yet");
    expect(rows.get("Whisper model")).toBe("not loaded");
    expect(rows.get("Hotkeys")).toBe("x (ctrl+x): taken");
    expect(rows.get("Mic")).toBe("always on");
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["open", { store_ok: true, store_reset: null }, "ok"],
    ["reset", { store_ok: true, store_reset: "/d/tavik.db.bad-20250102-030405" },
      "reset — the damaged file was kept as /d/tavik.db.bad-20250102-030405"],
    ["unavailable", { store_ok: false, store_reset: "/d/tavik.db.bad-20250102-030405" },
      "unavailable — answers not persisted"],
  ])("says how the session store stands: %s", (_name, record, text) => {
    expect(new Map(diagRows(record)).get("Session store")).toBe(text);
  });
});

describe("set-up readiness", () => {
  const status = (over: Partial<SetupStatus> = {}): SetupStatus => ({
    whisper_ok: true,
    whisper_path: "/m/ggml-small.en.bin",
    ollama_ok: true,
    models: ["fast"],
    ...over,
  });
  const prefs = (over: Partial<Prefs> = {}) => mergePrefs(defaultPrefs(), { fastModel: "fast", deepModel: "fast", ...over });

  it.each<[string, SetupStatus | null, Partial<Prefs>, string[], boolean]>([
    ["no status yet", null, {}, [], false],
    ["everything there", status(), {}, [], true],
    ["speech model missing", status({ whisper_ok: false }), {}, [], false],
    ["server down in auto", status({ ollama_ok: false, models: [] }), {}, [], false],
    ["server down but cloud only", status({ ollama_ok: false, models: [] }), { mode: "cloud" }, [], true],
    ["one model for both roles, missing", status({ models: [] }), {}, ["fast"], false],
    ["deep model missing", status(), { deepModel: "deep" }, ["deep"], false],
    ["both missing, fast first", status({ models: [] }), { deepModel: "deep" }, ["fast", "deep"], false],
  ])("%s", (_, s, over, missing, ready) => {
    const r = readiness(s, prefs(over));
    expect(r.missingModels).toEqual(missing);
    expect(r.ready).toBe(ready);
  });

  it.each([
    ["/m/ggml-small.en.bin", "ggml-small.en.bin"],
    ["/m/ggml-small.bin", "ggml-small.bin"],
    ["/m/ggml-base.en.bin", "ggml-base.en.bin"],
    ["", "ggml-large-v3-turbo-q5_0.bin"],
    ["/m/other.bin", "ggml-large-v3-turbo-q5_0.bin"],
  ])("the speech-model choice for %j is %s", (path, file) => expect(chosenSpeechModel(path).file).toBe(file));

  it.each([
    ["http://localhost:11434/v1", true],
    ["https://llm.example.test", true],
    ["http://", false],
    ["http:/", false],
    ["localhost:11434", false],
    ["ftp://host/", false],
    ["", false],
  ])("%j is a complete http(s) address: %s", (url, ok) => expect(isCompleteHttpUrl(url)).toBe(ok));
});

describe("set-up model", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const MISSING: SetupStatus = { whisper_ok: false, whisper_path: "/data/models/ggml-small.en.bin", ollama_ok: true, models: [] };

  function model(table: Record<string, Reply> = {}, over: Partial<Prefs> = {}) {
    const f = fakeBridge({
      setup_check: () => MISSING,
      whisper_download: () => "/data/models/ggml-small.en.bin",
      whisper_preload: () => null,
      warm_model: () => null,
      secret_slots: () => [false, false, false, false, false],
      ...table,
    });
    let prefs = mergePrefs(defaultPrefs(), { mode: "local", ...over });
    const m = new SetupModel({ bridge: f.bridge, prefs: () => prefs, updatePrefs: (c) => (prefs = mergePrefs(prefs, c)) });
    return { f, m, prefs: () => prefs, setPrefs: (c: Partial<Prefs>) => (prefs = mergePrefs(prefs, c)) };
  }

  it("downloads the default speech model once when the first status lacks one", async () => {
    const h = model();
    await h.m.refreshSetup();
    await flush();
    expect(h.f.argsOf("whisper_download")).toEqual([{ model: "ggml-small.en.bin" }]);
    expect(h.prefs().whisperPath).toBe("/data/models/ggml-small.en.bin");
    // The status after the download still says missing: no second automatic attempt.
    await h.m.refreshSetup();
    await flush();
    expect(h.f.argsOf("whisper_download")).toHaveLength(1);
    expect(h.m.state.busy).toBe(false);
  });

  it("a failed automatic download shows on the progress line and is not tried again", async () => {
    const h = model({
      whisper_download: () => {
        throw "model download failed: HTTP 503";
      },
    });
    await h.m.refreshSetup();
    await flush();
    expect(h.m.state.progress).toEqual({ task: "whisper", pct: null, msg: "model download failed: HTTP 503", failed: true });
    await h.m.refreshSetup();
    await flush();
    expect(h.f.argsOf("whisper_download")).toHaveLength(1);
    // A click still downloads.
    await h.m.download("ggml-base.en.bin");
    expect(h.f.argsOf("whisper_download")).toHaveLength(2);
  });

  it("takes over an installed model found at another path; a failed check keeps the last status", async () => {
    let fail = false;
    const h = model(
      {
        setup_check: () => {
          if (fail) throw "boom";
          return { whisper_ok: true, whisper_path: "/found/ggml-base.en.bin", ollama_ok: false, models: [] };
        },
      },
      { whisperPath: "/old/ggml-small.en.bin" },
    );
    await h.m.refreshSetup();
    expect(h.prefs().whisperPath).toBe("/found/ggml-base.en.bin");
    expect(h.f.argsOf("setup_check")).toEqual([{ baseUrl: "http://localhost:11434/v1", whisperPath: "/old/ggml-small.en.bin" }]);
    fail = true;
    await h.m.refreshSetup();
    expect(h.m.state.status?.whisper_path).toBe("/found/ggml-base.en.bin");
    expect(h.f.argsOf("whisper_download")).toEqual([]);
  });

  it("checks and preloads a new speech-model path 400 ms after the last edit, never for a blank one", async () => {
    const h = model({ setup_check: () => ({ ...MISSING, whisper_ok: true, whisper_path: "" }) });
    for (const path of ["/m/g", "/m/gg", "/m/ggml.bin"]) {
      h.setPrefs({ whisperPath: path });
      h.m.whisperPathChanged();
      await vi.advanceTimersByTimeAsync(399);
    }
    expect(h.f.argsOf("whisper_preload")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.f.argsOf("whisper_preload")).toEqual([{ modelPath: "/m/ggml.bin" }]);
    expect(h.f.argsOf("setup_check")).toHaveLength(1);
    h.setPrefs({ whisperPath: "  " });
    h.m.whisperPathChanged();
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.f.argsOf("whisper_preload")).toHaveLength(1);
  });

  it("keeps the local models warm: a tick at once, then every interval, one request per distinct model", async () => {
    const h = model({}, { fastModel: "fast", deepModel: "deep", answerMode: "", persona: "calm" });
    h.m.restartWarm();
    await flush();
    expect(h.f.argsOf("warm_model")).toEqual([
      { baseUrl: "http://localhost:11434/v1", answerMode: null, persona: "calm", model: "fast" },
      { baseUrl: "http://localhost:11434/v1", answerMode: null, persona: "calm", model: "deep" },
    ]);
    // The tick reads the newest preferences.
    h.setPrefs({ deepModel: "fast", answerMode: "technical" });
    await vi.advanceTimersByTimeAsync(WARM_INTERVAL_MS - 1);
    expect(h.f.argsOf("warm_model")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.f.argsOf("warm_model").slice(2)).toEqual([
      { baseUrl: "http://localhost:11434/v1", answerMode: "technical", persona: "calm", model: "fast" },
    ]);
    h.m.detach();
    await vi.advanceTimersByTimeAsync(WARM_INTERVAL_MS * 3);
    expect(h.f.argsOf("warm_model")).toHaveLength(3);
  });

  it("skips a tick in auto mode while the primary provider has a key, and warms when reading the keys fails", async () => {
    let slots: Reply = () => [false, true, false, false, false];
    const h = model({ secret_slots: (a) => slots(a) }, { mode: "auto", cloudProvider: "groq" });
    h.m.restartWarm();
    await flush();
    expect(h.f.argsOf("secret_slots")).toEqual([{ provider: "groq" }]);
    expect(h.f.argsOf("warm_model")).toEqual([]);
    slots = () => {
      throw "credential store timed out";
    };
    await vi.advanceTimersByTimeAsync(WARM_INTERVAL_MS);
    expect(h.f.argsOf("warm_model")).toHaveLength(1);
  });

  it("sends nothing in cloud mode, nor to a half-typed address; edits restart the period after the pause", async () => {
    const h = model({}, { mode: "cloud" });
    h.m.restartWarm();
    h.m.triggerWarm();
    await vi.advanceTimersByTimeAsync(WARM_INTERVAL_MS * 2);
    expect(h.f.argsOf("warm_model")).toEqual([]);

    h.setPrefs({ mode: "local" });
    h.m.restartWarm();
    await flush();
    expect(h.f.argsOf("warm_model")).toHaveLength(1);
    for (const url of ["h", "http:", "http://", "http://127.0.0.1:8080/v1"]) {
      h.setPrefs({ baseUrl: url });
      h.m.warmSettingsEdited();
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(h.f.argsOf("warm_model")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(300);
    expect(h.f.argsOf("warm_model").map((a) => a.baseUrl)).toEqual(["http://localhost:11434/v1", "http://127.0.0.1:8080/v1"]);
    // The period starts again from the edit.
    await vi.advanceTimersByTimeAsync(WARM_INTERVAL_MS - 1);
    expect(h.f.argsOf("warm_model")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.f.argsOf("warm_model")).toHaveLength(3);
    // A finished edit to an address that is not whole sends nothing.
    h.setPrefs({ baseUrl: "localhost:11434" });
    h.m.warmSettingsEdited();
    await vi.advanceTimersByTimeAsync(WARM_INTERVAL_MS + 400);
    expect(h.f.argsOf("warm_model")).toHaveLength(3);
  });

  it("follows setup-progress and runs a tick and a check on ollama-ready", async () => {
    const h = model({ setup_check: () => ({ ...MISSING, whisper_ok: true }) });
    h.m.attach();
    h.f.bridge.deliver("setup-progress", { task: "ollama", pct: 42, msg: "pulling manifest" });
    expect(h.m.state.progress).toEqual({ task: "ollama", pct: 42, msg: "pulling manifest" });
    h.f.bridge.deliver("ollama-ready", null);
    await flush();
    expect(h.f.cmds().filter((c) => c === "warm_model" || c === "setup_check").sort()).toEqual(["setup_check", "warm_model"]);
    h.m.detach();
    await flush();
    h.f.bridge.deliver("setup-progress", { task: "whisper", pct: 1, msg: "x" });
    expect(h.m.state.progress?.task).toBe("ollama");
  });

  it("a pull runs alone, refreshes on success and shows its failure", async () => {
    let release: () => void = () => {};
    const h = model({
      ollama_pull: () => new Promise<void>((res) => (release = res)),
      setup_check: () => ({ ...MISSING, whisper_ok: true }),
    });
    const pulling = h.m.pull("qwen3:4b");
    expect(h.m.state.busy).toBe(true);
    await h.m.download("ggml-tiny.en.bin");
    expect(h.f.argsOf("whisper_download")).toEqual([]);
    release();
    await pulling;
    expect(h.f.argsOf("ollama_pull")).toEqual([{ baseUrl: "http://localhost:11434/v1", model: "qwen3:4b" }]);
    expect(h.f.argsOf("setup_check")).toHaveLength(1);
    h.f.replies.ollama_pull = () => {
      throw "ollama: pull model manifest: file does not exist";
    };
    await h.m.pull("nope");
    expect(h.m.state).toMatchObject({ busy: false, progress: { task: "ollama", pct: null, msg: "ollama: pull model manifest: file does not exist" } });
  });

  it("lists the cloud providers and the plug-in errors", async () => {
    const h = model({
      provider_list: () => ({
        providers: [
          { id: "ollama", name: "Ollama", default_model: "", local: true },
          { id: "groq", name: "Groq", default_model: "llama", local: false },
          { id: "gemini", name: "Gemini", default_model: "", local: false },
        ],
        errors: ["plugins/x/provider.json: missing field `id`"],
      }),
    });
    await h.m.loadProviders();
    expect(h.m.state.providers).toEqual([
      { id: "groq", name: "Groq", default_model: "llama" },
      { id: "gemini", name: "Gemini", default_model: "" },
    ]);
    expect(h.m.state.pluginErrors).toEqual(["plugins/x/provider.json: missing field `id`"]);
    h.f.replies.provider_list = () => {
      throw "no app-data folder";
    };
    await h.m.loadProviders();
    expect(h.m.state.providers).toHaveLength(2);
  });

  it("keeps each listed provider's traits, the first row of an id winning, and finds the transcriber by its trait", async () => {
    const h = model({
      provider_list: () => ({
        providers: [
          { id: "ollama", name: "Ollama", default_model: "", local: true, traits: {} },
          { id: "acme", name: "Acme", default_model: "", local: false, traits: { four_step: true, transcription_model: "w-1", long_thinking: "yes" } },
          { id: "acme", name: "Shadow", default_model: "", local: false, traits: { four_step: false } },
          { id: "bare", name: "Bare", default_model: "", local: false },
        ],
        errors: [],
      }),
    });
    expect(h.m.transcriber()).toBeNull();
    await h.m.loadProviders();
    expect(h.m.traitsOf("acme")).toEqual({ four_step: true, cleans_screen_text: false, long_thinking: false, transcription_model: "w-1" });
    expect(h.m.traitsOf("bare")).toEqual(NO_TRAITS);
    expect(h.m.traitsOf("unlisted")).toEqual(NO_TRAITS);
    expect(h.m.traitsOf("constructor")).toEqual(NO_TRAITS);
    expect(h.m.transcriber()?.name).toBe("Acme");
    expect(cloudSttHelp(h.m.transcriber())).toBe(
      "Cloud transcription sends question audio to Acme's free Whisper — faster and more accurate than the local model, with an automatic local fallback. Needs a Acme API key.",
    );
    expect(cloudSttHelp(null)).toBe("Cloud transcription is unavailable: no provider transcribes speech.");
  });

  it("keeps plug-ins for a server on this machine out of the cloud lists and says why, and how to use one", async () => {
    const h = model({
      provider_list: () => ({
        providers: [
          { id: "ollama", name: "Ollama", base_url: "http://localhost:11434/v1", needs_key: false, local: true, default_model: "" },
          { id: "groq", name: "Groq", base_url: "https://api.groq.com/openai/v1", needs_key: true, local: false, default_model: "llama" },
          { id: "lmbox", name: "LM Box", base_url: "http://127.0.0.1:5000/v1", needs_key: false, local: true, default_model: "box-7b" },
          { id: "keyed", name: "Keyed", base_url: "https://localhost/v1", needs_key: true, local: true, default_model: "" },
          { id: "bare", name: "Bare", base_url: "http://localhost:8080/v1", needs_key: false, local: true, default_model: "" },
        ],
        errors: [],
      }),
    });
    await h.m.loadProviders();
    expect(h.m.state.providers.map((p) => p.id)).toEqual(["groq"]);
    expect(h.m.state.localPlugins.map(localPluginNote)).toEqual([
      'Provider plugin "LM Box" (lmbox) is not in the cloud lists: it runs on this machine (http://127.0.0.1:5000/v1). ' +
        'To answer with it, choose Local only or Smart auto and set the Local endpoint base URL to http://127.0.0.1:5000/v1 and the fast model to "box-7b".',
      'Provider plugin "Keyed" (keyed) is not in the cloud lists: it runs on this machine (https://localhost/v1). ' +
        "Servers on this machine are reached through the Local endpoint, which sends no API key, so a plugin that needs one cannot answer.",
      'Provider plugin "Bare" (bare) is not in the cloud lists: it runs on this machine (http://localhost:8080/v1). ' +
        "To answer with it, choose Local only or Smart auto and set the Local endpoint base URL to http://localhost:8080/v1 and the fast model to the server's model name.",
    ]);
  });
});
