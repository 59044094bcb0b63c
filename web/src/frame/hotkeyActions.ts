// The program declares every hotkey action (app/hotkeys/hotkey_table.h) and hands its rows to
// the page through `hotkey_actions_get`: the settings page lists them from there. What a page
// needs by name when it is compiled, the actions it has a handler for, is listed here per window,
// and a test (tests/app/page_hotkeys_test.cpp) holds these lists to the table's rows.

// The `hotkey` events the control window acts on.
export const MAIN_HOTKEY_ACTIONS = [
  "answer-latest",
  "listen-toggle",
  "session-end",
  "overlay-opacity-up",
  "overlay-opacity-down",
  "snap-add",
  "solve-screen",
  "solve-clipboard",
  "retry-tle",
  "retry-wa",
  "retry-rte",
] as const;
export type MainHotkeyAction = (typeof MAIN_HOTKEY_ACTIONS)[number];

// The `hotkey` events the overlay acts on.
export const OVERLAY_HOTKEY_ACTIONS = ["overlay-prev", "overlay-back", "overlay-forward", "overlay-scroll", "overlay-chat"] as const;
export type OverlayHotkeyAction = (typeof OVERLAY_HOTKEY_ACTIONS)[number];

export function isMainHotkeyAction(action: unknown): action is MainHotkeyAction {
  return (MAIN_HOTKEY_ACTIONS as readonly unknown[]).includes(action);
}

export function isOverlayHotkeyAction(action: unknown): action is OverlayHotkeyAction {
  return (OVERLAY_HOTKEY_ACTIONS as readonly unknown[]).includes(action);
}

// One row of the program's table: the action's name and its label in Settings → Hotkeys.
export interface HotkeyAction {
  action: string;
  label: string;
}

// The rows of a `hotkey_actions_get` answer, in its order; anything else is no row.
export function asHotkeyActions(value: unknown): HotkeyAction[] {
  if (!Array.isArray(value)) return [];
  const out: HotkeyAction[] = [];
  for (const row of value) {
    if (row === null || typeof row !== "object") continue;
    const { action, label } = row as Record<string, unknown>;
    if (typeof action === "string" && typeof label === "string") out.push({ action, label });
  }
  return out;
}
