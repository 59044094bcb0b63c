// @vitest-environment happy-dom
import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it } from "vitest";
import { setBridge } from "../src/frame/bridge";
import { MainView } from "../src/main/MainView";
import { SCREENSHOT_DIALOG_NOTICE } from "../src/solve/DialogNotice";
import { fakeBridge, type Reply } from "./support/fakeBridge";
import { $, $$, click, MAP, mount, openBlock, openSettings, PROVIDERS, root, settle, stored, text, type } from "./support/mainWindow";

describe("the main window shell", () => {
  it("asks for everything at once when it opens, without waiting for any answer", async () => {
    const f = fakeBridge({});
    // Nothing ever answers: every call below was made before any reply.
    f.bridge.invoke = ((cmd: string, args?: Record<string, unknown>) => {
      f.calls.push({ cmd, args: args ?? {}, key: "k" });
      return new Promise(() => {});
    }) as typeof f.bridge.invoke;
    setBridge(f.bridge);
    act(() => render(<MainView />, root));
    await settle();
    expect(new Set(f.cmds())).toEqual(
      new Set([
        "plugin:app|version",
        "plugin:updater|check",
        "app_info",
        "provider_list",
        "hotkey_errors_get",
        "hotkey_notice_get",
        "hotkeys_get",
        "hotkey_actions_get",
        "context_get",
        "mic_open_get",
        "capture_protect_get",
        "overlay_click_through_get",
        "taskbar_hide_get",
        "hotkey_force_get",
        "setup_check",
        "secret_slots",
        "overlay_status_set",
        "plugin:event|emit",
      ]),
    );
    // Failures and silence leave the initial values: no status line, protection shown on.
    expect(text(".statusbar")).toBe("");
    expect($("[data-action='capture']")?.getAttribute("aria-pressed")).toBe("true");
  });

  it("shows name, version and platform in the status line and the rail's classes and names", async () => {
    await mount();
    expect(text("[data-status]")).toBe("Tolm v0.4.1 · linux/x86_64");
    expect($(".app")?.className).toBe("app app--railed");
    expect($("main")?.className).toBe("body workspace");
    expect($$(".orb").map((o) => o.getAttribute("aria-hidden"))).toEqual(["true", "true"]);
    expect($$(".rail-item[data-tab]").map((b) => b.querySelector(".rail-text")?.textContent)).toEqual([
      "Session",
      "Practice",
      "Context",
      "History",
      "Settings",
    ]);
    expect($(".rail-item--active")?.getAttribute("aria-current")).toBe("page");
    expect($("[data-action='theme']")?.title).toBe("Switch to light mode");
    expect(text("[data-action='capture'] .rail-text")).toBe("Hidden");
    expect($("[data-action='rail']")?.title).toBe("Collapse sidebar");
  });

  it("the theme toggle flips dark only; the root still gets both classes when dark", async () => {
    await mount();
    await click("[data-action='theme']");
    expect(stored()).toMatchObject({ dark: false, oled: true });
    expect(document.documentElement.className).toBe("");
    expect($("[data-action='theme']")?.title).toBe("Switch to dark mode");
    await click("[data-action='theme']");
    expect(document.documentElement.className).toBe("dark oled");
  });

  it("collapsing keeps icons and tooltips but drops labels and the name; it is stored", async () => {
    await mount();
    await click("[data-action='rail']");
    expect($(".rail")?.className).toBe("rail");
    expect($$(".rail-text")).toHaveLength(0);
    expect($(".rail-name")).toBeNull();
    expect($$(".rail-item .rail-ico svg")).toHaveLength(8);
    expect($("[data-tab='history']")?.title).toBe("History — sessions & answers");
    expect($("[data-action='rail']")?.getAttribute("aria-label")).toBe("Expand sidebar");
    expect(stored().railOpen).toBe(false);
  });

  it("Hindi changes the rail's texts and the settings heading; the theme labels stay English", async () => {
    await mount({}, { locale: "hi" });
    expect($$(".rail-text").map((s) => s.textContent)).toEqual([
      "सत्र",
      "अभ्यास",
      "संदर्भ",
      "इतिहास",
      "सेटिंग्स",
      "Light mode",
      "छिपा हुआ",
      "समेटें",
    ]);
    await openSettings();
    expect(text(".settings .panel-h")).toBe("सेटिंग्स");
    expect(text("label[for='locale']")).toBe("इंटरफ़ेस भाषा");
  });

  it("says while the desktop asks about a screenshot, first in the workspace on every tab, until it has its answer", async () => {
    const f = await mount();
    const notice = () => $("main > [data-screenshot-dialog]:first-child")?.textContent ?? null;
    expect($("[data-screenshot-dialog]")).toBeNull();
    await act(() => f.bridge.deliver("screenshot-dialog", true));
    expect(notice()).toBe(SCREENSHOT_DIALOG_NOTICE);
    await openSettings();
    expect(notice()).toBe(SCREENSHOT_DIALOG_NOTICE);
    await act(() => f.bridge.deliver("screenshot-dialog", false));
    expect($("[data-screenshot-dialog]")).toBeNull();
  });

  it("a refused capture protection reads off again and says why", async () => {
    const f = await mount({
      capture_protect_get: () => false,
      capture_protect_set: (a) => {
        if (a.on) throw "content protection is not available on X11";
        return null;
      },
    });
    expect(text("[data-action='capture'] .rail-text")).toBe("Visible");
    await click("[data-action='capture']");
    expect(f.argsOf("capture_protect_set")).toEqual([{ on: true }]);
    expect(text("[data-action='capture'] .rail-text")).toBe("Visible");
    expect($("[data-action='capture'] svg")?.getAttribute("data-icon")).toBe("shieldOff");
    expect(text("[data-capture-error]")).toBe("content protection is not available on X11");
    expect($("[data-action='capture']")?.title).toContain("content protection is not available on X11");
  });
});

describe("the hotkey warning box", () => {
  const ALWAYS = "You can also rebind these in Settings → Hotkeys, or use the buttons above instead.";
  const TAKEN = "Another app holds this combination — usually an older Tolm still in the tray: quit it and press Retry.";
  it.each([
    [
      "answer-latest (ctrl+shift+space): HotKey already registered; panic-hide (ctrl+shift+h): bad shortcut",
      "2 shortcuts unavailable — everything else works.",
      "CtrlShiftSpace Answer latest already in use by another app",
      `${TAKEN} ${ALWAYS}`,
    ],
    [
      "answer-latest (ctrl+shift+space): HotKey already registered",
      "1 shortcut unavailable — everything else works.",
      "CtrlShiftSpace Answer latest already in use by another app",
      `${TAKEN} ${ALWAYS}`,
    ],
    // The cause the errors give, not the usual one: a layout without the key, a desktop that did
    // not bind it.
    [
      "answer-latest (ctrl+shift+z): no key for 'ctrl+shift+z' on this keyboard",
      "1 shortcut unavailable — everything else works.",
      "CtrlShiftZ Answer latest no such key on this keyboard layout",
      `This keyboard layout has no key for it: pick another key. ${ALWAYS}`,
    ],
    [
      "answer-latest (ctrl+shift+space): the desktop did not bind it (grabbed instead: it works while an X11 window has the focus)",
      "1 shortcut unavailable — everything else works.",
      "CtrlShiftSpace Answer latest not bound by the desktop — works while an X11 window has the focus",
      "Your desktop did not bind it: Tolm grabs it itself, which works only while an X11 window has the focus; the note above says how to bind it in the desktop's keyboard settings. " +
        ALWAYS,
    ],
  ])("%s", async (errors, head, row, tip) => {
    await mount({ hotkey_errors_get: () => errors });
    expect(text(".hk-warn-head")?.replace(/\s+Retry$/, "")).toBe(`⌨ ${head}`);
    expect($$(".hk-warn-list li")[0]?.textContent).toBe(row);
    expect(text(".hk-warn-tip")).toBe(tip);
  });

  it("reads the notice again with the errors when the window gains the focus", async () => {
    const notices = ["", "Wayland session: your desktop binds Tolm's hotkeys itself, but it did not bind panic-hide."];
    await mount({ hotkey_notice_get: () => notices.shift() ?? "" });
    expect($("[data-hotkey-notice]")).toBeNull();
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(text("[data-hotkey-notice]")).toContain("did not bind panic-hide");
  });

  it("an error text without any well-formed item shows as it is", async () => {
    await mount({ hotkey_errors_get: () => "the shortcut service is gone" });
    expect($(".hk-warn")).toBeNull();
    expect(text("p.error")).toBe("⚠ the shortcut service is gone");
  });

  it.each<[string, string, string | null, boolean]>([
    ["alone", "", null, false],
    ["above the failed shortcuts", "answer-latest (ctrl+shift+space): HotKey already registered", "⌨ 1 shortcut unavailable — everything else works.", false],
    ["beside a raw error", "the shortcut service is gone", null, true],
  ])("shows the desktop's hotkey notice %s", async (_, errors, head, rawError) => {
    const NOTICE = "Wayland session: run `tolm --action NAME` from the desktop's shortcuts.";
    await mount({ hotkey_errors_get: () => errors, hotkey_notice_get: () => NOTICE });
    expect(text("[data-hotkey-notice]")).toBe(NOTICE);
    expect(text(".hk-warn-head")?.replace(/\s+Retry$/, "") ?? null).toBe(head);
    expect($("p.error") !== null).toBe(rawError);
  });

  it("follows the window's focus and Retry re-sends the applied map", async () => {
    const texts = ["", "answer-latest (ctrl+shift+space): HotKey already registered", ""];
    const f = await mount({ hotkey_errors_get: () => texts.shift() ?? "" });
    expect($(".hk-warn")).toBeNull();
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect($(".hk-warn")).not.toBeNull();
    await click("[data-action='retry-hotkeys']");
    expect(f.argsOf("hotkeys_set")).toEqual([{ hotkeys: MAP }]);
    expect($(".hk-warn")).toBeNull();
  });
});

describe("the Settings tab", () => {
  it("records a combination with the shortcuts suspended, and ends the suspension on every way out", async () => {
    const f = await mount();
    await openSettings();
    const suspends = () => f.argsOf("hotkeys_suspend").map((a) => a.on);
    const apply = () => $<HTMLButtonElement>("[data-action='apply-hotkeys']")!;
    expect(apply().disabled).toBe(true);

    await click("[data-record='answer-latest']");
    expect(text("[data-record='answer-latest']")).toBe("Press keys…");
    const input = $<HTMLInputElement>("[data-hotkey='answer-latest'] input")!;
    expect([input.value, input.readOnly]).toEqual(["", true]);
    const other = { caught: 0 };
    const count = () => other.caught++;
    document.addEventListener("keydown", count);
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Shift", code: "ShiftLeft", shiftKey: true }));
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", code: "Escape" }));
    });
    await settle();
    document.removeEventListener("keydown", count);
    expect(other.caught).toBe(0);
    expect(input.value).toBe("ctrl+shift+space");
    expect(apply().disabled).toBe(true);
    // Shift alone keeps waiting and restarts the program's time limit.
    expect(suspends()).toEqual([true, true, false]);

    await click("[data-record='answer-latest']");
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "k", code: "KeyK", ctrlKey: true }));
    });
    await settle();
    expect($<HTMLInputElement>("[data-hotkey='answer-latest'] input")!.value).toBe("ctrl+k");
    expect(apply().disabled).toBe(false);
    await click(apply());
    expect(f.argsOf("hotkeys_set")).toEqual([{ hotkeys: { ...MAP, "answer-latest": "ctrl+k" } }]);
    expect(apply().disabled).toBe(true);

    // The window going out of sight (closed to the tray, minimised) while recording gives the
    // shortcuts back, and so does leaving the window.
    await click("[data-record='panic-hide']");
    Object.defineProperty(document, "hidden", { value: true, configurable: true });
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await settle();
    expect(text("[data-record='panic-hide']")).toBe("Record");
    Object.defineProperty(document, "hidden", { value: false, configurable: true });
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await click("[data-record='panic-hide']");
    act(() => render(null, root));
    await settle();
    expect(suspends()).toEqual([true, true, false, true, false, true, false, true, false]);
  });

  it("records a key pressed right after the click, before the next frame", async () => {
    const f = await mount();
    await openSettings();
    // Outside act: the click's redraw and effects follow the page's own schedule, as in the window,
    // where a busy machine can hold the next frame well past the key.
    $<HTMLButtonElement>("[data-record='answer-latest']")!.click();
    for (let i = 0; i < 5; i++) await Promise.resolve();
    const key = new KeyboardEvent("keydown", { key: "k", code: "KeyK", ctrlKey: true, cancelable: true });
    window.dispatchEvent(key);
    expect(key.defaultPrevented).toBe(true);
    await settle();
    expect($<HTMLInputElement>("[data-hotkey='answer-latest'] input")!.value).toBe("ctrl+k");
    expect(text("[data-record='answer-latest']")).toBe("Record");
    expect(f.argsOf("hotkeys_suspend").map((a) => a.on)).toEqual([true, false]);
  });

  it("shows an apply failure under the rows; typing the old combination back disables Apply", async () => {
    await mount({
      hotkeys_set: () => {
        throw "answer-latest (ctrl+k): HotKey already registered";
      },
    });
    await openSettings();
    const input = $("[data-hotkey='answer-latest'] input");
    await type(input, "ctrl+k");
    await click("[data-action='apply-hotkeys']");
    expect(text("[data-apply-error]")).toBe("answer-latest (ctrl+k): HotKey already registered");
    await type(input, "ctrl+shift+space");
    expect($<HTMLButtonElement>("[data-action='apply-hotkeys']")!.disabled).toBe(true);
  });

  it("the sliders store and announce opacity and pace; the pace tooltip names the applied key", async () => {
    const f = await mount();
    await openSettings();
    const [opacity, pace] = $$(".opacity-slider");
    await type(opacity, "35");
    await type(pace, "220");
    expect(f.emits("overlay-opacity")).toEqual([0.35]);
    expect(f.emits("crawl-wpm")).toEqual([220]);
    expect(stored()).toMatchObject({ overlayOpacity: 0.35, crawlWpm: 220 });
    expect(opacity.title).toBe("Overlay opacity: 35%");
    expect(text("[data-wpm]")).toBe("220 wpm");
    expect(pace.title).toBe(
      "Overlay auto-scroll: 220 words/minute — the pace the teleprompter crawl (ctrl+shift+down) moves the script past your eyes. Match it to how fast you actually speak.",
    );
  });

  it("the overlay toggles and the force toggle switch at once and back on failure", async () => {
    const f = await mount({
      overlay_click_through_set: () => null,
      taskbar_hide_set: () => {
        throw "no";
      },
      hotkey_force_set: () => null,
    });
    await openSettings();
    await click("[data-action='click-through']");
    expect(text("[data-action='click-through']")).toBe("🖱 Pass-through");
    await click("[data-action='taskbar']");
    expect(text("[data-action='taskbar']")).toBe("🪟 On taskbar");
    await click("[data-action='force-hotkeys']");
    expect(text("[data-action='force-hotkeys']")).toBe("⌨ Force hotkeys: on");
    expect(f.argsOf("taskbar_hide_set")).toEqual([{ on: true }]);
    // The overlay's own change arrives as an event.
    act(() => f.bridge.deliver("click-through", false));
    await settle();
    expect(text("[data-action='click-through']")).toBe("🖱 Clickable");
  });

  it("opening Diagnostics asks for the record; Refresh asks again and a failure shows its text", async () => {
    let fail = false;
    const f = await mount({
      diag_get: () => {
        if (fail) throw "no runtime";
        return { answer_samples: 4, answer_p50_ms: 30, answer_p95_ms: 40, store_ok: true };
      },
    });
    await openSettings();
    expect(f.argsOf("diag_get")).toHaveLength(0);
    await openBlock("diagnostics");
    const rows = $$(".diag-row").map((r) => [r.querySelector(".field-label")?.textContent, r.querySelector(".muted")?.textContent]);
    for (const [label, value] of rows) expect(label && value, String(label)).toBeTruthy();
    expect(rows.find(([label]) => label === "Answer latency")).toEqual(["Answer latency", "p50 30 ms · p95 40 ms (4 answers this run)"]);
    fail = true;
    await click("[data-action='refresh-diag']");
    expect(text("[data-diag-error]")).toBe("no runtime");
    fail = false;
    await click("[data-action='refresh-diag']");
    expect($("[data-diag-error]")).toBeNull();
  });

  it("Persona: a pack replaces the persona, the box holds 4,000 characters, a failed list hides the packs", async () => {
    let packsFail = false;
    const f = await mount({
      packs_list: () => {
        if (packsFail) throw "unreadable";
        return { dir: "/data/plugins", packs: [{ name: "Backend", description: "Senior backend", body: "Be a backend engineer." }] };
      },
    });
    await openSettings();
    expect(f.cmds().filter((c) => c === "packs_list" || c === "provider_list").slice(-2)).toEqual(["packs_list", "provider_list"]);
    const select = $<HTMLSelectElement>("[aria-label='Apply a persona pack']")!;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Apply a pack…", "Backend — Senior backend"]);
    await type(select, "0", "change");
    expect(stored().persona).toBe("Be a backend engineer.");
    expect(select.value).toBe("");
    expect($(".sum-ok[title='A persona is set']")).not.toBeNull();
    const box = $<HTMLTextAreaElement>("[aria-label='Custom persona prompt']")!;
    expect([box.maxLength, box.getAttribute("rows")]).toEqual([4000, "3"]);
    expect(box.placeholder).toBe('e.g. "Answer as a confident senior backend engineer. Plain words, no buzzwords, keep examples in Python."');
    packsFail = true;
    await click("[data-action='refresh-packs']");
    expect($("[aria-label='Apply a persona pack']")).toBeNull();
  });
});

describe("routing and keys", () => {
  const DBUS = "keychain read: Couldn't access platform secure storage: Timeout was reached";
  const NONE_INSTALLED =
    "keychain read: Couldn't access platform secure storage: no Secret Service is installed (Debian package gnome-keyring)";
  const slotsOf = (slots: boolean[] | "fail" | "none installed"): Reply => () => {
    if (slots === "fail") throw DBUS;
    if (slots === "none installed") throw NONE_INSTALLED;
    return slots;
  };

  it.each<[string, boolean[] | "fail", string[], number | null]>([
    ["0, 1 and 2 saved", [true, true, true, false, false], ["🔑 Key saved · clear", "🔑 Backup key 1 saved · clear", "🔑 Backup key 2 saved · clear"], 3],
    ["all five saved", [true, true, true, true, true], ["🔑 Key saved · clear", "🔑 Backup key 1 saved · clear", "🔑 Backup key 2 saved · clear", "🔑 Backup key 3 saved · clear", "🔑 Backup key 4 saved · clear"], null],
    ["0 and 2 saved", [true, false, true, false, false], ["🔑 Key saved · clear", "🔑 Backup key 2 saved · clear"], 1],
    ["none saved", [false, false, false, false, false], [], 0],
  ])("%s: the saved keys and the slot a new key goes to", async (_, slots, buttons, next) => {
    const f = await mount({ secret_slots: slotsOf(slots) }, { mode: "cloud", cloudProvider: "groq" });
    await openSettings();
    expect($$("[data-provider='groq'] [data-slot]").map((b) => b.textContent)).toEqual(buttons);
    const input = $<HTMLInputElement>("[data-provider='groq'] input");
    if (next === null) {
      expect(input).toBeNull();
      return;
    }
    expect(input!.placeholder).toBe(next === 0 ? "API key" : "＋ backup key");
    expect(text("[data-action='save-key']")).toBe(next === 0 ? "Save key" : "Add backup key");
    expect($<HTMLButtonElement>("[data-action='save-key']")!.disabled).toBe(true);
    await type(input, "  sk-new  ");
    await click("[data-action='save-key']");
    expect(f.argsOf("secret_set")).toEqual([{ provider: "groq", key: "sk-new", index: next }]);
  });

  it("unreadable key slots say so without the keyring's own text and offer no save", async () => {
    const f = await mount({ secret_slots: slotsOf("fail") }, { mode: "cloud", cloudProvider: "groq" });
    await openSettings();
    expect(text("[data-key-error]")).toBe("The system keyring did not answer: stored keys cannot be shown or changed now.");
    expect($("[data-key-error]")!.className).toBe("muted");
    expect($("[data-key-error]")!.getAttribute("title")).toBe(DBUS);
    expect($("[data-provider='groq'] input")).toBeNull();
    expect(f.argsOf("secret_set")).toEqual([]);
  });

  it("with no keyring installed the line names the package to install", async () => {
    const f = await mount({ secret_slots: slotsOf("none installed") }, { mode: "cloud", cloudProvider: "groq" });
    await openSettings();
    expect(text("[data-key-error]")).toBe(
      "Storing API keys needs a system keyring (a Secret Service), which is not installed (Debian package gnome-keyring).",
    );
    expect($("[data-key-error]")!.getAttribute("title")).toBe(NONE_INSTALLED);
    expect($("[data-provider='groq'] input")).toBeNull();
    expect(f.argsOf("secret_set")).toEqual([]);
  });

  it("a failed save goes to the answer error line of the Session tab; clearing a key reloads the slots", async () => {
    const f = await mount(
      {
        secret_slots: slotsOf([true, false, false, false, false]),
        secret_set: () => {
          throw "keyring locked";
        },
      },
      { mode: "cloud", cloudProvider: "groq" },
    );
    await openSettings();
    await type($("[data-provider='groq'] input"), "sk");
    await click("[data-action='save-key']");
    await click("[data-provider='groq'] [data-slot='0']");
    expect(f.argsOf("secret_delete")).toEqual([{ provider: "groq", index: 0 }]);
    expect(f.argsOf("secret_slots").filter((a) => a.provider === "groq").length).toBeGreaterThanOrEqual(3);
    await click("[data-tab='session']");
    expect(text("[data-answer-error]")).toContain("keyring locked");
  });

  it("the routing groups, the transcription help and the rows each mode shows", async () => {
    await mount({}, { mode: "auto", sttMode: "local" });
    await openSettings();
    const group = (name: string) =>
      $$(`[aria-label='${name}'] [role='radio']`).map((b) => [b.textContent, b.getAttribute("aria-checked")]);
    expect(group("Answer routing mode")).toEqual([
      ["Local only", "false"],
      ["Smart auto", "true"],
      ["Cloud only", "false"],
    ]);
    expect(text("[data-stt-help]")).toBe("Audio is transcribed on-device.");
    expect($("[data-row='local']")).not.toBeNull();
    expect($("[data-row='cloud']")).not.toBeNull();
    await click("[aria-label='Transcription routing mode'] [data-route='cloud']");
    expect(text("[data-stt-help]")).toContain("Cloud transcription sends question audio to Groq's free Whisper");
    await click("[aria-label='Answer routing mode'] [data-route='cloud']");
    expect(stored()).toMatchObject({ mode: "cloud", sttMode: "cloud" });
    expect($("[data-row='local']")).toBeNull();
    expect($("[data-row='ollama']")).toBeNull();
    await click("[aria-label='Answer routing mode'] [data-route='local']");
    expect($("[data-row='cloud']")).toBeNull();
    expect($("[data-row='ollama']")).not.toBeNull();
  });

  it("backups: choices exclude the primary and the other rows; the add button goes when none is left", async () => {
    await mount({}, { mode: "cloud", cloudProvider: "gemini", cloudModel: "gemini-x" });
    await openSettings();
    expect($<HTMLInputElement>("[aria-label='Cloud model (blank = provider default)']")!.placeholder).toBe("model");
    await click("[data-action='add-backup']");
    const select = $<HTMLSelectElement>("[data-backup='0'] select")!;
    expect([...select.options].map((o) => o.textContent)).toEqual(["choose…", "Groq"]);
    // One row for the one provider left: nothing more to add.
    expect($("[data-action='add-backup']")).toBeNull();
    await type(select, "groq", "change");
    expect(stored().cloudBackups).toEqual([{ provider: "groq", model: "" }]);
    expect($<HTMLInputElement>("[data-backup='0'] input[aria-label='Backup cloud model (blank = provider default)']")!.placeholder).toBe("llama-3.3");
    // Changing the primary empties its model.
    await type($("[aria-label='Cloud provider']"), "groq", "change");
    expect(stored()).toMatchObject({ cloudProvider: "groq", cloudModel: "" });
    await click("[aria-label='Remove backup provider 1']");
    expect(stored().cloudBackups).toEqual([]);
    expect($("[data-action='add-backup']")).not.toBeNull();
  });

  it("first start: a disabled Listen says why, and the failed automatic download shows under the Whisper row", async () => {
    const f = await mount(
      {
        // A model is there once a path to one is set.
        setup_check: (a) => {
          const path = String(a.whisperPath ?? "");
          return { whisper_ok: path.endsWith(".bin"), whisper_path: path, ollama_ok: false, models: [] };
        },
        whisper_download: () => {
          throw "Failed to connect to 127.0.0.1 port 9: Connection refused";
        },
      },
      {},
    );
    const listen = $<HTMLButtonElement>("[data-action='listen']")!;
    expect(listen.disabled).toBe(true);
    expect(listen.title).toBe(
      "Listen needs a speech model: Settings → Setup — models & tools downloads one, or type the path of a GGML whisper model in the box above.",
    );
    expect(f.argsOf("whisper_download")).toEqual([{ model: "ggml-small.en.bin" }]);
    await openSettings();
    // The note above the rows tells of the automatic download it sits over.
    expect(text("[data-setup] > .help")).toBe(
      "The default speech model downloads by itself when none is installed; every other download starts only when you click.",
    );
    const progress = $("[data-progress]")!;
    expect(progress.textContent).toBe("Failed to connect to 127.0.0.1 port 9: Connection refused");
    // Right under the speech model's row, above the local model server's.
    expect(progress.previousElementSibling?.matches(".setup-why")).toBe(true);
    const above = (a: Element | null, b: Element | null) => !!(a && b && a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING);
    expect(above($("[data-row='whisper']"), progress) && above(progress, $("[data-row='ollama']"))).toBe(true);
    // A pull's line stays under the local model server's rows.
    act(() => f.bridge.deliver("setup-progress", { task: "ollama", pct: 5, msg: "pulling" }));
    await settle();
    expect(text("[data-progress]")).toBe("5% · pulling");
    expect(above($("[data-row='ollama']"), $("[data-progress]"))).toBe(true);
    // With a model the button has nothing to explain.
    await click("[data-tab='session']");
    await type($("[aria-label='Whisper model path (GGML .bin file)']"), "/m/ggml-small.en.bin");
    const ready = $<HTMLButtonElement>("[data-action='listen']")!;
    expect(ready.disabled).toBe(false);
    expect(ready.title).toBe("");
  });

  // The failed first download's error stayed under "✓ installed" once a model was set by hand.
  it("a failed download's error goes once a speech model is in place", async () => {
    await mount(
      {
        setup_check: (a) => {
          const path = String(a.whisperPath ?? "");
          return { whisper_ok: path.endsWith(".bin"), whisper_path: path, ollama_ok: false, models: [] };
        },
        whisper_download: () => {
          throw "Failed to connect to 127.0.0.1 port 9: Connection refused";
        },
      },
      {},
    );
    await openSettings();
    expect(text("[data-progress]")).toBe("Failed to connect to 127.0.0.1 port 9: Connection refused");
    await click("[data-tab='session']");
    await type($("[aria-label='Whisper model path (GGML .bin file)']"), "/m/ggml-small.en.bin");
    await act(async () => {
      await new Promise((r) => setTimeout(r, 450));
    });
    await settle();
    await openSettings();
    expect(text("[data-row='whisper'] .pill")).toBe("✓ installed");
    expect($("[data-progress]")).toBeNull();
  });

  // The note went with the set-up block when it closed itself as complete.
  it("a local plug-in's note stays in sight once the set-up block closes as complete", async () => {
    await mount(
      {
        setup_check: () => ({ whisper_ok: true, whisper_path: "/m/ggml-small.en.bin", ollama_ok: true, models: ["qwen3:4b-instruct-2507-q4_K_M"] }),
        provider_list: () => ({
          providers: [...PROVIDERS.providers, { id: "lmbox", name: "LM Box", base_url: "http://127.0.0.1:5000/v1", local: true }],
          errors: [],
        }),
      },
      { whisperPath: "/m/ggml-small.en.bin", mode: "local" },
    );
    await openSettings();
    const details = $<HTMLDetailsElement>("[data-setup]")!;
    expect(text("summary .sum-ok")).toBe("✓");
    expect(details.open).toBe(false);
    const note = $("[data-plugin-note='lmbox']")!;
    expect(details.contains(note)).toBe(false);
    expect(note.textContent).toContain("set the Local endpoint base URL to http://127.0.0.1:5000/v1");
  });

  it("the set-up panel: the speech-model choice, pills, pull buttons and plug-in errors", async () => {
    const f = await mount(
      {
        setup_check: () => ({ whisper_ok: true, whisper_path: "/m/ggml-small.en.bin", ollama_ok: true, models: [] }),
        provider_list: () => ({
          providers: [...PROVIDERS.providers, { id: "lmbox", name: "LM Box", base_url: "http://127.0.0.1:5000/v1", local: true }],
          errors: ["a.json: bad", "b.json: worse"],
        }),
        whisper_download: () => "/m/ggml-base.en.bin",
        ollama_pull: () => null,
      },
      { whisperPath: "/m/ggml-small.en.bin", mode: "local" },
    );
    await openSettings();
    const model = $<HTMLSelectElement>("[aria-label='Speech model']")!;
    expect(model.options[model.selectedIndex]?.textContent).toBe("small.en — fast (default)");
    expect($("[data-action='download']")).toBeNull();
    expect(text("[data-row='whisper'] .pill")).toBe("✓ installed");
    expect(text("[data-row='ollama'] .pill")).toBe("✓ running");
    expect($$("[data-pull]").map((b) => b.textContent)).toEqual(["⬇ Pull qwen3:4b-instruct-2507-q4_K_M"]);
    expect(text("summary .sum-todo")).toBe("!");
    expect($<HTMLDetailsElement>("[data-setup]")!.open).toBe(true);
    expect(text("[data-plugin-errors]")).toBe(
      "⚠ Provider plugin rejected — fix the manifest and Refresh (Persona section): a.json: bad · b.json: worse",
    );
    // An accepted plug-in the lists leave out says so beside the rejected ones.
    expect(text("[data-plugin-note='lmbox']")).toContain('ℹ Provider plugin "LM Box" (lmbox) is not in the cloud lists');
    expect($("[data-plugin-note='lmbox']")!.closest("[data-setup]")).toBeNull();
    await type(model, "ggml-base.en.bin", "change");
    expect(text("[data-action='download']")).toBe("⬇ Switch model");
    expect(text(".setup-why")).toBe("Very fast, English only, lower accuracy, ~142 MB");
    await click("[data-action='download']");
    expect(f.argsOf("whisper_download")).toEqual([{ model: "ggml-base.en.bin" }]);
    expect(stored().whisperPath).toBe("/m/ggml-base.en.bin");
    act(() => f.bridge.deliver("setup-progress", { task: "ollama", pct: 40, msg: "pulling" }));
    await settle();
    expect(text("[data-progress]")).toBe("40% · pulling");
  });

  it("a failed download shows its error in the error style; the next progress is no error", async () => {
    const f = await mount(
      {
        setup_check: () => ({ whisper_ok: true, whisper_path: "/m/ggml-small.en.bin", ollama_ok: true, models: [] }),
        whisper_download: () => {
          throw "model download failed: HTTP 503";
        },
      },
      { whisperPath: "/m/ggml-small.en.bin", mode: "local" },
    );
    await openSettings();
    await type($("[aria-label='Speech model']"), "ggml-base.en.bin", "change");
    await click("[data-action='download']");
    expect(text("[data-progress]")).toBe("model download failed: HTTP 503");
    expect($("[data-progress]")!.className).toBe("error");
    act(() => f.bridge.deliver("setup-progress", { task: "whisper", pct: 5, msg: "downloading" }));
    await settle();
    expect($("[data-progress]")!.className).toBe("muted");
  });

  it.each([
    ["a loopback plug-in that answers", "lm", ["Groq", "Gemini", "LM on this machine"], "LM on this machine", "lm-7b"],
    ["a provider the program no longer lists", "gone", ["Groq", "Gemini", "gone"], "gone", "model"],
    ["a cloud provider", "gemini", ["Groq", "Gemini"], "Gemini", "model"],
  ])("the Cloud provider select shows the chosen one: %s", async (_, chosen, options, shown, placeholder) => {
    const lm = { id: "lm", name: "LM on this machine", default_model: "lm-7b", local: true };
    await mount({ provider_list: () => ({ ...PROVIDERS, providers: [...PROVIDERS.providers, lm] }) }, { mode: "cloud", cloudProvider: chosen });
    await openSettings();
    const select = $<HTMLSelectElement>("[aria-label='Cloud provider']")!;
    expect([...select.options].map((o) => o.textContent)).toEqual(options);
    expect(select.options[select.selectedIndex]?.textContent).toBe(shown);
    expect($<HTMLInputElement>("[aria-label='Cloud model (blank = provider default)']")!.placeholder).toBe(placeholder);
    // A loopback plug-in is not offered as a backup.
    await click("[data-action='add-backup']");
    expect([...$<HTMLSelectElement>("[data-backup='0'] select")!.options].map((o) => o.value)).not.toContain("lm");
  });
});
