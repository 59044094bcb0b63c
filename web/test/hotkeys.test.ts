import { describe, expect, it } from "vitest";
import { comboFromKeyEvent, formatAccelerator, hotkeyErrorTip, keyCodeName, parseHotkeyErrors, type KeyEventLike } from "../src/frame/hotkeys";
import { keyEvent } from "./support/fakeBridge";
import { HOTKEY_ROWS } from "./support/hotkeyRows";
import { asHotkeyActions } from "../src/frame/hotkeyActions";

describe("formatAccelerator", () => {
  it.each([
    ["ctrl+shift+space", ["Ctrl", "Shift", "Space"]],
    ["ctrl+shift+numpad5", ["Ctrl", "Shift", "Numpad 5"]],
    ["super+minus", ["Win", "\u2212"]],
    ["meta+equal", ["Win", "="]],
    ["alt+f10", ["Alt", "F10"]],
    ["Control + Shift + A", ["Ctrl", "Shift", "A"]],
    ["ctrl+numpadadd", ["Ctrl", "Numpad +"]],
    ["ctrl+numpadsubtract", ["Ctrl", "Numpad \u2212"]],
    ["ctrl+numpaddecimal", ["Ctrl", "Numpad ."]],
    ["ctrl+numpadmultiply", ["Ctrl", "Numpad MULTIPLY"]],
    ["shift+pageup", ["Shift", "Pageup"]],
    ["ctrl+,", ["Ctrl", ","]],
  ])("%s", (combo, caps) => {
    expect(formatAccelerator(combo)).toEqual(caps);
  });
});

describe("parseHotkeyErrors", () => {
  it("keeps well-formed items and drops the rest", () => {
    const text =
      "answer-latest (ctrl+shift+space): HotKey already registered: ctrl+shift+space; listen-toggle ctrl+shift+l: broken";
    expect(parseHotkeyErrors(text, HOTKEY_ROWS)).toEqual([
      { action: "answer-latest", label: "Answer latest", keys: ["Ctrl", "Shift", "Space"], reason: "already in use by another app", cause: "taken" },
    ]);
  });

  it.each([
    ["Already Registered by X", "already in use by another app"],
    ["Invalid key", "not a valid shortcut"],
    ["failed to PARSE", "not a valid shortcut"],
    ["bad shortcut", "not a valid shortcut"],
    ["", "could not be registered"],
    ["os said no", "could not be registered"],
    ["no key for 'ctrl+alt+grave' on this keyboard", "no such key on this keyboard layout"],
    ["the desktop did not bind it (grabbed instead: it works while an X11 window has the focus)", "not bound by the desktop — works while an X11 window has the focus"],
    ["the desktop refused the shortcuts (grabbed instead: it works while an X11 window has the focus)", "not bound by the desktop — works while an X11 window has the focus"],
    ["the desktop bound no key to it", "not bound by the desktop"],
    ["the desktop bound it to Meta+A", "the desktop bound it to Meta+A"],
    ["the desktop did not bind it, and the grab failed: HotKey already registered: alt+h", "already in use by another app"],
  ])("reason %j reads %j", (reason, text) => {
    expect(parseHotkeyErrors(`panic-hide (alt+h):${reason}`, HOTKEY_ROWS)[0].reason).toBe(text);
  });

  it("labels unknown actions by their own word and skips empty items", () => {
    const out = parseHotkeyErrors(" ; my-action (super+up): nope ;; ", HOTKEY_ROWS);
    expect(out).toEqual([{ action: "my-action", label: "my-action", keys: ["Win", "Up"], reason: "could not be registered", cause: "other" }]);
  });

  it("gives nothing for the empty text", () => {
    expect(parseHotkeyErrors("", HOTKEY_ROWS)).toEqual([]);
  });
});

describe("asHotkeyActions", () => {
  it("keeps the rows in order and drops what is no row", () => {
    const rows = [{ action: "b", label: "B" }, { action: "a", label: "A", extra: 1 }];
    expect(asHotkeyActions([rows[0], null, { action: "c" }, { action: 1, label: "x" }, "d", rows[1]])).toEqual([rows[0], { action: "a", label: "A" }]);
    expect(asHotkeyActions({ action: "a", label: "A" })).toEqual([]);
  });
});

describe("hotkeyErrorTip", () => {
  const ALWAYS = "You can also rebind these in Settings → Hotkeys, or use the buttons above instead.";
  const TAKEN = "answer-latest (ctrl+shift+space): HotKey already registered: ctrl+shift+space";
  const NO_KEY = "retry-wa (ctrl+alt+backquote): no key for 'ctrl+alt+grave' on this keyboard";
  const DESKTOP = (a: string) => `${a} (ctrl+shift+o): the desktop did not bind it (grabbed instead: it works while an X11 window has the focus)`;
  it.each([
    ["another app", TAKEN, `Another app holds this combination — usually an older Tolm still in the tray: quit it and press Retry. ${ALWAYS}`],
    ["the layout", NO_KEY, `This keyboard layout has no key for it: pick another key. ${ALWAYS}`],
    [
      "the desktop, twice",
      `${DESKTOP("overlay-toggle")}; ${DESKTOP("panic-hide")}`,
      `Your desktop did not bind them: Tolm grabs them itself, which works only while an X11 window has the focus; the note above says how to bind them in the desktop's keyboard settings. ${ALWAYS}`,
    ],
    [
      "each cause it meets",
      `${NO_KEY}; ${TAKEN}; panic-hide (ctrl+shift+h): HotKey already registered: ctrl+shift+h`,
      `Another app holds these combinations — usually an older Tolm still in the tray: quit it and press Retry. This keyboard layout has no key for it: pick another key. ${ALWAYS}`,
    ],
    ["no cause it knows", "panic-hide (alt+h): os said no", ALWAYS],
  ])("names %s", (_, text, tip) => {
    expect(hotkeyErrorTip(parseHotkeyErrors(text, HOTKEY_ROWS))).toBe(tip);
  });
});

describe("keyCodeName", () => {
  it.each([
    ["KeyA", "a"],
    ["Digit7", "7"],
    ["ArrowUp", "up"],
    ["ArrowLeft", "left"],
    ["F5", "f5"],
    ["F12", "f12"],
    ["Space", "space"],
    ["BracketLeft", "bracketleft"],
    ["PageDown", "pagedown"],
    ["Numpad1", "numpad1"],
    ["NumpadAdd", "numpadadd"],
    ["IntlBackslash", "intlbackslash"],
  ])("%s → %s", (code, name) => {
    expect(keyCodeName(code)).toBe(name);
  });
});

describe("comboFromKeyEvent", () => {
  const ev = keyEvent;
  it.each<[KeyEventLike, string | null]>([
    [ev("&", "Digit7", { ctrlKey: true, shiftKey: true }), "ctrl+shift+7"],
    [ev("Shift", "ShiftLeft", { shiftKey: true }), null],
    [ev("Control", "ControlRight", { ctrlKey: true }), null],
    [ev("Alt", "AltLeft", { altKey: true }), null],
    [ev("Meta", "MetaLeft", { metaKey: true }), null],
    [ev("ArrowUp", "ArrowUp", { metaKey: true }), "super+up"],
    [ev("x", "KeyX", { metaKey: true, altKey: true, shiftKey: true, ctrlKey: true }), "ctrl+shift+alt+super+x"],
    [ev("F1", "F1"), "f1"],
  ])("%o → %s", (e, combo) => {
    expect(comboFromKeyEvent(e)).toBe(combo);
  });
});
