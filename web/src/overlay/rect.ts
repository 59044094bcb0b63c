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

// A monitor's rectangle in the desktop's physical pixels.
export interface MonitorRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

const overlap = (r: OverlayRect, m: MonitorRect) =>
  Math.max(0, Math.min(r.x + r.w, m.x + m.width) - Math.max(r.x, m.x)) *
  Math.max(0, Math.min(r.y + r.h, m.y + m.height) - Math.max(r.y, m.y));

const distance = (r: OverlayRect, m: MonitorRect) =>
  Math.hypot(r.x + r.w / 2 - (m.x + m.width / 2), r.y + r.h / 2 - (m.y + m.height / 2));

// Leaves the rectangle where it was when the monitors cover it, on whichever of them; a monitor
// that got smaller or went away must not leave the window out of reach, so a rectangle they do
// not cover is brought into the monitor holding most of it (or the nearest).
export function clampRect(rect: OverlayRect, monitors: MonitorRect[] | null): OverlayRect {
  const out = { ...rect, x: Math.max(0, rect.x), y: Math.max(0, rect.y) };
  const known = (monitors ?? []).filter((m) => [m.x, m.y, m.width, m.height].every(finite) && m.width > 0 && m.height > 0);
  if (known.length === 0) return out;
  const covered = known.reduce((sum, m) => sum + overlap(out, m), 0);
  if (covered >= out.w * out.h) return out;
  const best = known.reduce((a, b) => {
    const [oa, ob] = [overlap(out, a), overlap(out, b)];
    if (oa !== ob) return oa > ob ? a : b;
    return distance(out, a) <= distance(out, b) ? a : b;
  });
  out.w = Math.min(out.w, Math.round(best.width));
  out.h = Math.min(out.h, Math.round(best.height));
  out.x = Math.min(Math.max(out.x, best.x), Math.round(best.x + best.width) - out.w);
  out.y = Math.min(Math.max(out.y, best.y), Math.round(best.y + best.height) - out.h);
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

// The display's monitors; the page's own screen at the origin when the shell cannot list them.
async function monitorsOf(bridge: Invoker, screen: ScreenInfo, scale: number): Promise<MonitorRect[]> {
  try {
    const listed = await bridge.invoke("plugin:window|available_monitors");
    const all = listed.map((m) => ({ x: m.position.x, y: m.position.y, width: m.size.width, height: m.size.height }));
    if (all.length > 0) return all;
  } catch {
    // the page's screen below
  }
  return [{ x: 0, y: 0, width: screen.width * scale, height: screen.height * scale }];
}

// Puts the window where it was last left, or centres it; failures are not reported.
export async function restoreRect(bridge: Invoker, store: KeyValueStore, screen: ScreenInfo): Promise<void> {
  try {
    const saved = parseRect(store.getItem(RECT_KEY));
    if (saved) {
      const scale = await bridge.invoke("plugin:window|scale_factor");
      const s = finite(scale) && scale > 0 ? scale : 1;
      const r = clampRect(saved, await monitorsOf(bridge, screen, s));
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
