import type { Invoker } from "../frame/commands";
import { Store } from "../frame/store";

// The switches that mirror native settings, each with its getter and setter command.
export const SWITCH_COMMANDS = {
  captureProtect: ["capture_protect_get", "capture_protect_set"],
  clickThrough: ["overlay_click_through_get", "overlay_click_through_set"],
  taskbarHide: ["taskbar_hide_get", "taskbar_hide_set"],
  forceHotkeys: ["hotkey_force_get", "hotkey_force_set"],
} as const;

export type SwitchName = keyof typeof SWITCH_COMMANDS;

export interface SwitchState {
  captureProtect: boolean;
  clickThrough: boolean;
  taskbarHide: boolean;
  forceHotkeys: boolean;
  // Why capture protection could not be switched on (this desktop may have none); empty otherwise.
  captureError: string;
}

export function initialSwitches(): SwitchState {
  return { captureProtect: true, clickThrough: false, taskbarHide: false, forceHotkeys: false, captureError: "" };
}

export class Switches extends Store<SwitchState> {
  constructor(private readonly bridge: Invoker) {
    super(initialSwitches());
  }

  // Asks every getter; a failed one leaves its initial value.
  load(): void {
    for (const name of Object.keys(SWITCH_COMMANDS) as SwitchName[]) {
      const [get] = SWITCH_COMMANDS[name];
      this.bridge
        .invoke(get)
        .then((on) => {
          if (typeof on === "boolean") this.set({ [name]: on } as Partial<SwitchState>);
        })
        .catch(() => {});
    }
  }

  // Optimistic: the new state shows at once and the old one comes back when the command fails.
  // The capture switch keeps the refusal's text, since the platform may simply not offer it.
  async toggle(name: SwitchName): Promise<void> {
    const before = this.state[name];
    const change: Partial<SwitchState> = { [name]: !before };
    if (name === "captureProtect") change.captureError = "";
    this.set(change);
    try {
      await this.bridge.invoke(SWITCH_COMMANDS[name][1], { on: !before });
    } catch (e) {
      const back: Partial<SwitchState> = {};
      // Unless something else moved it meanwhile.
      if (this.state[name] === !before) back[name] = before;
      if (name === "captureProtect") back.captureError = String(e);
      this.set(back);
    }
  }

  // The "click-through" event: the overlay's state changed by a hotkey or the tray.
  clickThroughChanged(payload: unknown): void {
    if (typeof payload === "boolean") this.set({ clickThrough: payload });
  }
}
