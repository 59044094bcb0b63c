import { HOTKEY_ACTIONS } from "./constants";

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

export interface HotkeyError {
  action: string;
  label: string;
  keys: string[];
  reason: string;
}

const ITEM = /^(\S+)\s+\(([^)]*)\):\s*(.*)$/s;

function reasonText(reason: string): string {
  const r = reason.toLowerCase();
  if (r.includes("already registered")) return "already in use by another app";
  if (r.includes("invalid") || r.includes("parse") || r.includes("bad shortcut")) return "not a valid shortcut";
  return "could not be registered";
}

export function parseHotkeyErrors(text: string): HotkeyError[] {
  const out: HotkeyError[] = [];
  for (const raw of text.split(";")) {
    const item = raw.trim();
    if (!item) continue;
    const m = ITEM.exec(item);
    if (!m) continue;
    const [, action, combo, reason] = m;
    const known = HOTKEY_ACTIONS.find((a) => a.action === action);
    out.push({ action, label: known ? known.label : action, keys: formatAccelerator(combo), reason: reasonText(reason) });
  }
  return out;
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

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta"]);

export function comboFromKeyEvent(e: KeyEventLike): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("ctrl");
  if (e.shiftKey) parts.push("shift");
  if (e.altKey) parts.push("alt");
  if (e.metaKey) parts.push("super");
  parts.push(keyCodeName(e.code));
  return parts.join("+");
}
