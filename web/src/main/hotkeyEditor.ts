import type { Invoker } from "../frame/commands";
import { asHotkeyActions, type HotkeyAction } from "../frame/hotkeyActions";
import { comboFromKeyEvent, type KeyEventLike } from "../frame/hotkeys";
import { Store } from "../frame/store";

export type HotkeyMap = Record<string, string>;

// A recording that hears no key for this long ends by itself, as the program's own suspension
// of the shortcuts does: one left open would keep every hotkey off.
export const RECORD_LIMIT_MS = 30_000;

export interface HotkeyEditorState {
  // The program's actions in its order, with their labels.
  actions: HotkeyAction[];
  applied: HotkeyMap;
  edited: HotkeyMap;
  recording: string | null;
  applyError: string | null;
  // The registration failures as the program reports them; empty when every binding holds.
  errorText: string;
  // How the desktop lets the shortcuts reach the program when it can't take them itself (a
  // Wayland session); empty on X11.
  notice: string;
  retrying: boolean;
  // Why the running recording still waits after a key (an AltGr combination); null for none.
  recordHint: string | null;
}

// AltGr (ISO level 3) picks another symbol of the key as Shift does, but the program's grabs and
// the desktop's shortcuts know no such modifier: written without it, the combination would be
// the bare key, taken from every app.
export const ALTGR_HINT = "AltGr combinations can't be used as hotkeys: use Ctrl, Shift, Alt or Super with the key.";

// A key event that may tell the modifiers it was pressed with (a browser's KeyboardEvent does).
export type RecordedKey = KeyEventLike & { getModifierState?: (key: string) => boolean };

function asMap(value: unknown): HotkeyMap | null {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const out: HotkeyMap = {};
  for (const [k, v] of Object.entries(value)) if (typeof v === "string") out[k] = v;
  return out;
}

// Compared as JSON text: an edit typed back to the old combination makes the maps equal again.
export function sameMaps(a: HotkeyMap, b: HotkeyMap): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export class HotkeyEditor extends Store<HotkeyEditorState> {
  #limit: ReturnType<typeof setTimeout> | null = null;
  #naming = false;
  // AltGr held: its own key-down came during this recording and its key-up has not (one lost
  // with the focus must not hold the next recording).
  #altGraph = false;

  constructor(private readonly bridge: Invoker) {
    super({ actions: [], applied: {}, edited: {}, recording: null, applyError: null, errorText: "", notice: "", retrying: false, recordHint: null });
  }

  get dirty(): boolean {
    return !sameMaps(this.state.edited, this.state.applied);
  }

  async load(): Promise<void> {
    const actions = this.bridge.invoke("hotkey_actions_get").then(asHotkeyActions, () => [] as HotkeyAction[]);
    try {
      const map = asMap(await this.bridge.invoke("hotkeys_get"));
      if (map) this.set({ applied: map, edited: { ...map } });
    } catch {
      // The maps stay empty.
    }
    this.set({ actions: await actions });
  }

  async fetchErrors(): Promise<void> {
    try {
      const text = await this.bridge.invoke("hotkey_errors_get");
      if (typeof text === "string") this.set({ errorText: text });
    } catch {
      // The last text stays.
    }
  }

  async fetchNotice(): Promise<void> {
    try {
      const text = await this.bridge.invoke("hotkey_notice_get");
      if (typeof text === "string") this.set({ notice: text });
    } catch {
      // No notice.
    }
  }

  // Suspending again while recording restarts the program's time limit with this one's.
  #suspend(on: boolean): void {
    if (this.#limit !== null) clearTimeout(this.#limit);
    this.#limit = on ? setTimeout(() => this.stopRecording(), RECORD_LIMIT_MS) : null;
    this.bridge.invoke("hotkeys_suspend", { on }).catch(() => {});
  }

  // The Record button: the same row again stops, another row moves the recording there. The
  // program's shortcuts are suspended exactly while a recording runs.
  record(action: string): void {
    const current = this.state.recording;
    if (current !== null) this.#suspend(false);
    if (current === action) {
      this.set({ recording: null, recordHint: null });
      return;
    }
    this.#altGraph = false;
    this.set({ recording: action, recordHint: null });
    this.#suspend(true);
  }

  // Ends a running recording without a change (Escape, the window closing or going out of sight,
  // the time limit).
  stopRecording(): void {
    if (this.state.recording === null) return;
    this.set({ recording: null, recordHint: null });
    this.#suspend(false);
  }

  // A key-down while recording; a modifier alone keeps waiting. The key is written as the
  // symbol it gives unshifted on the keyboard's active layout (the program reads the layout), so
  // the binding is the key the user pressed; keys pressed while that is asked are dropped.
  keyDown(e: RecordedKey): void {
    if (e.key === "AltGraph") this.#altGraph = true;
    const action = this.state.recording;
    if (action === null) return;
    if (e.key === "Escape") return this.stopRecording();
    if (comboFromKeyEvent(e) === null) return this.#suspend(true);
    if (this.#naming) return;
    // Ctrl+Alt reads as AltGr in some engines: only a key without Alt is taken for one.
    if (this.#altGraph || (!e.altKey && e.getModifierState?.("AltGraph") === true)) {
      this.set({ recordHint: ALTGR_HINT });
      return this.#suspend(true);
    }
    this.#naming = true;
    const key: KeyEventLike = { key: e.key, code: e.code, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey };
    void this.#layoutName(key.code).then((name) => {
      this.#naming = false;
      if (this.state.recording !== action) return;
      this.set({ edited: { ...this.state.edited, [action]: comboFromKeyEvent(key, name)! } });
      this.stopRecording();
    });
  }

  keyUp(e: KeyEventLike): void {
    if (e.key === "AltGraph") this.#altGraph = false;
  }

  async #layoutName(code: string): Promise<string> {
    try {
      const name = await this.bridge.invoke("hotkey_key_name", { code });
      return typeof name === "string" ? name : "";
    } catch {
      return "";
    }
  }

  edit(action: string, combo: string): void {
    this.set({ edited: { ...this.state.edited, [action]: combo } });
  }

  reset(): void {
    this.set({ edited: { ...this.state.applied } });
  }

  async apply(): Promise<void> {
    const edited = this.state.edited;
    this.set({ applyError: null });
    try {
      await this.bridge.invoke("hotkeys_set", { hotkeys: edited });
      this.set({ applied: { ...edited } });
    } catch (e) {
      this.set({ applyError: String(e) });
    }
  }

  // The warning box's Retry: registers the applied map again and reads the result back.
  async retry(): Promise<void> {
    if (this.state.retrying) return;
    this.set({ retrying: true });
    try {
      await this.bridge.invoke("hotkeys_set", { hotkeys: this.state.applied });
    } catch {
      // The refetched text tells the outcome.
    }
    await this.fetchErrors();
    this.set({ retrying: false });
  }
}
