import type { HotkeyAction } from "./hotkeyActions";

const CAPS: Readonly<Record<string, string>> = {
  ctrl: "Ctrl",
  control: "Ctrl",
  shift: "Shift",
  alt: "Alt",
  super: "Win",
  meta: "Win",
  space: "Space",
  equal: "=",
  minus: "\u2212",
  numpadadd: "Numpad +",
  numpadsubtract: "Numpad \u2212",
  numpaddecimal: "Numpad .",
};

function keyCap(raw: string): string {
  const part = raw.trim().toLowerCase();
  if (Object.hasOwn(CAPS, part)) return CAPS[part];
  if (part.startsWith("numpad")) return "Numpad " + part.slice(6).toUpperCase();
  const chars = [...part];
  if (chars.length === 1) return part.toUpperCase();
  return chars.length === 0 ? "" : chars[0].toUpperCase() + chars.slice(1).join("");
}

export function formatAccelerator(combo: string): string[] {
  return combo.split("+").map(keyCap);
}

// Why a binding failed, as the program's reason tells it.
export type HotkeyCause = "taken" | "invalid" | "no-key" | "desktop" | "elsewhere" | "other";

export interface HotkeyError {
  action: string;
  label: string;
  keys: string[];
  reason: string;
  cause: HotkeyCause;
}

const ITEM = /^(\S+)\s+\(([^)]*)\):\s*(.*)$/s;
// The desktop's own words for what it did with a shortcut it was asked to bind.
const DESKTOP_ELSEWHERE = /the desktop bound it to (.*)$/is;
const DESKTOP_NOT_BOUND = /the desktop (did not bind|bound no key|refused|'s shortcut dialog was cancelled|'s global shortcuts failed)/i;
// The end of a reason where the program grabbed the key itself.
const GRABBED = /grabbed instead: it works while an X11 window has the focus/i;

function cause(reason: string): HotkeyCause {
  const r = reason.toLowerCase();
  if (r.includes("already registered")) return "taken";
  if (r.includes("invalid") || r.includes("parse") || r.includes("bad shortcut")) return "invalid";
  if (r.includes("no key for")) return "no-key";
  if (DESKTOP_ELSEWHERE.test(reason)) return "elsewhere";
  if (DESKTOP_NOT_BOUND.test(reason)) return "desktop";
  return "other";
}

function reasonText(reason: string, why: HotkeyCause): string {
  switch (why) {
    case "taken":
      return "already in use by another app";
    case "invalid":
      return "not a valid shortcut";
    case "no-key":
      return "no such key on this keyboard layout";
    case "elsewhere":
      return `the desktop bound it to ${DESKTOP_ELSEWHERE.exec(reason)![1]}`;
    case "desktop":
      return GRABBED.test(reason) ? "not bound by the desktop — works while an X11 window has the focus" : "not bound by the desktop";
    default:
      return "could not be registered";
  }
}

// `actions` gives each action its label; an action of none keeps its name.
export function parseHotkeyErrors(text: string, actions: readonly HotkeyAction[]): HotkeyError[] {
  const out: HotkeyError[] = [];
  for (const raw of text.split(";")) {
    const item = raw.trim();
    if (!item) continue;
    const m = ITEM.exec(item);
    if (!m) continue;
    const [, action, combo, reason] = m;
    const known = actions.find((a) => a.action === action);
    const why = cause(reason);
    out.push({ action, label: known ? known.label : action, keys: formatAccelerator(combo), reason: reasonText(reason, why), cause: why });
  }
  return out;
}

// The warning's advice: what to do about each cause the failed bindings give, then what always
// helps.
export function hotkeyErrorTip(items: readonly HotkeyError[]): string {
  const count = (c: HotkeyCause) => items.filter((i) => i.cause === c).length;
  const them = (n: number) => (n > 1 ? "them" : "it");
  const parts: string[] = [];
  const taken = count("taken");
  if (taken > 0) parts.push(`Another app holds ${taken > 1 ? "these combinations" : "this combination"} — usually an older Tolm still in the tray: quit it and press Retry.`);
  const noKey = count("no-key");
  if (noKey > 0) parts.push(`This keyboard layout has no key for ${them(noKey)}: pick another key.`);
  const desktop = count("desktop");
  if (desktop > 0)
    parts.push(
      `Your desktop did not bind ${them(desktop)}: Tolm grabs ${them(desktop)} itself, which works only while an X11 window has the focus; the note above says how to bind ${them(desktop)} in the desktop's keyboard settings.`,
    );
  const elsewhere = count("elsewhere");
  if (elsewhere > 0) parts.push(`Your desktop bound ${them(elsewhere)} to another key; its keyboard settings can change that.`);
  parts.push("You can also rebind these in Settings → Hotkeys, or use the buttons above instead.");
  return parts.join(" ");
}

const CODES: Readonly<Record<string, string>> = {
  Space: "space",
  Equal: "equal",
  Minus: "minus",
  Comma: "comma",
  Period: "period",
  Slash: "slash",
  Backslash: "backslash",
  Semicolon: "semicolon",
  Quote: "quote",
  Backquote: "backquote",
  BracketLeft: "bracketleft",
  BracketRight: "bracketright",
  Enter: "enter",
  Escape: "escape",
  Backspace: "backspace",
  Delete: "delete",
  Tab: "tab",
  Home: "home",
  End: "end",
  PageUp: "pageup",
  PageDown: "pagedown",
  Insert: "insert",
};

export function keyCodeName(code: string): string {
  let m: RegExpExecArray | null;
  if ((m = /^Key([A-Za-z])$/.exec(code))) return m[1].toLowerCase();
  if ((m = /^Digit([0-9])$/.exec(code))) return m[1];
  if ((m = /^Arrow(Up|Down|Left|Right)$/.exec(code))) return m[1].toLowerCase();
  if ((m = /^F([0-9]{1,2})$/.exec(code))) return "f" + m[1];
  if (Object.hasOwn(CODES, code)) return CODES[code];
  return code.toLowerCase();
}

export interface KeyEventLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

// AltGraph (the right Alt of most European layouts) chooses a level as Shift does.
const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph"]);

// `keyName` names the key by what it gives on the active layout (the program tells); without it
// the key's place on a US keyboard names it.
export function comboFromKeyEvent(e: KeyEventLike, keyName = ""): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("ctrl");
  if (e.shiftKey) parts.push("shift");
  if (e.altKey) parts.push("alt");
  if (e.metaKey) parts.push("super");
  parts.push(keyName || keyCodeName(e.code));
  return parts.join("+");
}
