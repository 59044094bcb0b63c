// The overlay window's place on screen, kept in web storage across runs. Everything here is in
// physical pixels, as the shell's window operations take them.
import type { Invoker } from "../frame/commands";
import type { KeyValueStore } from "../frame/prefs";
import { RECT_SAVE_DELAY_MS } from "./model";

export const RECT_KEY = "overlayRect";

export interface OverlayRect {
  w: number;
  h: number;
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// The stored rectangle, or null when it is missing or unusable.
export function parseRect(stored: string | null): OverlayRect | null {
  if (stored === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(stored);
  } catch {
    return null;
  }
  if (v === null || typeof v !== "object") return null;
  const { w, h, x, y } = v as Record<string, unknown>;
  if (!finite(w) || !finite(h) || !finite(x) || !finite(y) || w <= 0 || h <= 0) return null;
  return { w: Math.round(w), h: Math.round(h), x: Math.round(x), y: Math.round(y) };
}

// Keeps the rectangle on the screen it is restored to: a monitor that got smaller or went away
// must not leave the window out of reach.
export function clampRect(rect: OverlayRect, screen: Size | null): OverlayRect {
  const out = { ...rect, x: Math.max(0, rect.x), y: Math.max(0, rect.y) };
  if (!screen || !(screen.width > 0) || !(screen.height > 0)) return out;
  out.w = Math.min(out.w, Math.round(screen.width));
  out.h = Math.min(out.h, Math.round(screen.height));
  out.x = Math.min(out.x, Math.round(screen.width) - out.w);
  out.y = Math.min(out.y, Math.round(screen.height) - out.h);
  return out;
}

// The default place: centred across the available width, 12 logical pixels from the top.
export function centredPosition(availableWidthCss: number, scale: number, innerWidth: number): { x: number; y: number } {
  return { x: Math.max(0, Math.round((availableWidthCss * scale - innerWidth) / 2)), y: Math.round(12 * scale) };
}

export interface ScreenInfo {
  // The screen in CSS pixels, as the page sees it.
  width: number;
  height: number;
  availWidth: number;
}

const physical = <T,>(value: T) => ({ value: { Physical: value } });

// Puts the window where it was last left, or centres it; failures are not reported.
export async function restoreRect(bridge: Invoker, store: KeyValueStore, screen: ScreenInfo): Promise<void> {
  try {
    const saved = parseRect(store.getItem(RECT_KEY));
    if (saved) {
      const scale = await bridge.invoke("plugin:window|scale_factor");
      const s = finite(scale) && scale > 0 ? scale : 1;
      const r = clampRect(saved, { width: screen.width * s, height: screen.height * s });
      await bridge.invoke("plugin:window|set_size", physical({ width: r.w, height: r.h }));
      await bridge.invoke("plugin:window|set_position", physical({ x: r.x, y: r.y }));
      return;
    }
  } catch {
    // fall back to the default place
  }
  try {
    const inner = await bridge.invoke("plugin:window|inner_size");
    const scale = await bridge.invoke("plugin:window|scale_factor");
    const p = centredPosition(screen.availWidth, scale, inner.width);
    if (!finite(p.x) || !finite(p.y)) return;
    await bridge.invoke("plugin:window|set_position", physical(p));
  } catch {
    // the window keeps its configured place
  }
}

// Writes the window's rectangle RECT_SAVE_DELAY_MS after the last move or resize.
export class RectSaver {
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly bridge: Invoker,
    private readonly store: KeyValueStore,
  ) {}

  touch(): void {
    this.cancel();
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.save();
    }, RECT_SAVE_DELAY_MS);
  }

  cancel(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  async save(): Promise<void> {
    try {
      const size = await this.bridge.invoke("plugin:window|inner_size");
      const pos = await this.bridge.invoke("plugin:window|outer_position");
      if (![size.width, size.height, pos.x, pos.y].every(finite)) return;
      this.store.setItem(RECT_KEY, JSON.stringify({ w: size.width, h: size.height, x: pos.x, y: pos.y }));
    } catch {
      // not reported
    }
  }
}
