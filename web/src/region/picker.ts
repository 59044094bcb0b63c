// Marking a rectangle of the screen with the mouse or the keyboard. No DOM: points are in CSS
// pixels of the window's client area, the finished region in physical pixels.

export interface Point {
  x: number;
  y: number;
}

export interface Region {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const ARROW_STEP = 10;
export const ARROW_STEP_FAST = 50;
// Both sides must be larger than this many physical pixels.
export const MIN_SIDE = 8;

export interface PickerState {
  anchor: Point | null;
  cursor: Point | null;
}

// What the window does after an input: nothing more, close at once, or finish the selection.
export type PickerOutcome = { kind: "none" } | { kind: "cancel" } | { kind: "finish"; region: Region | null };

// The rectangle between two corners in physical pixels; null when a side is 8 pixels or less.
export function regionBetween(a: Point, p: Point, ratio: number): Region | null {
  const region = {
    x: Math.round(Math.min(a.x, p.x) * ratio),
    y: Math.round(Math.min(a.y, p.y) * ratio),
    w: Math.round(Math.abs(a.x - p.x) * ratio),
    h: Math.round(Math.abs(a.y - p.y) * ratio),
  };
  return region.w > MIN_SIDE && region.h > MIN_SIDE ? region : null;
}

const ARROWS: Readonly<Record<string, [number, number]>> = {
  ArrowLeft: [-1, 0],
  ArrowRight: [1, 0],
  ArrowUp: [0, -1],
  ArrowDown: [0, 1],
};

const clamp = (v: number, hi: number) => Math.min(Math.max(v, 0), hi);

export class RegionPicker {
  anchor: Point | null = null;
  cursor: Point | null = null;

  constructor(
    // The window's inner size in CSS pixels and its device pixel ratio, read when needed.
    private readonly viewport: () => { width: number; height: number; ratio: number },
  ) {}

  get state(): PickerState {
    return { anchor: this.anchor, cursor: this.cursor };
  }

  #finish(at: Point): PickerOutcome {
    const region = this.anchor ? regionBetween(this.anchor, at, this.viewport().ratio) : null;
    return { kind: "finish", region };
  }

  // button: 0 is the primary button.
  press(button: number, at: Point): void {
    if (button !== 0) return;
    this.anchor = { ...at };
    this.cursor = { ...at };
  }

  move(at: Point): void {
    if (this.anchor) this.cursor = { ...at };
  }

  release(at: Point): PickerOutcome {
    return this.#finish(at);
  }

  // handled: the key's default action is to be suppressed.
  key(key: string, shift: boolean): { outcome: PickerOutcome; handled: boolean } {
    const none: PickerOutcome = { kind: "none" };
    if (key === "Escape") return { outcome: { kind: "cancel" }, handled: false };
    const { width, height } = this.viewport();
    const base = this.cursor ?? { x: Math.round(width / 2), y: Math.round(height / 2) };
    const arrow = ARROWS[key];
    if (arrow) {
      const step = shift ? ARROW_STEP_FAST : ARROW_STEP;
      this.cursor = { x: clamp(base.x + arrow[0] * step, width), y: clamp(base.y + arrow[1] * step, height) };
      return { outcome: none, handled: true };
    }
    if (key === "Enter" || key === " ") {
      this.cursor = { ...base };
      if (this.anchor) return { outcome: this.#finish(base), handled: true };
      this.anchor = { ...base };
      return { outcome: none, handled: true };
    }
    return { outcome: none, handled: false };
  }
}
