import { useLayoutEffect, useMemo, useState } from "preact/hooks";
import { bridge as defaultBridge } from "../frame/bridge";
import type { Invoker } from "../frame/commands";
import type { Emits } from "../frame/events";
import { loadPrefs } from "../frame/prefs";
import { applyTheme } from "../frame/theme";
import { RegionPicker, type PickerOutcome, type PickerState } from "./picker";

export const REGION_HINT =
  "Drag to select — or use arrow keys (Shift = faster), Enter to set corners. Esc cancels.";

interface RegionBridge extends Invoker, Emits {}

const closeWindow = (b: RegionBridge) => b.invoke("plugin:window|close").catch(() => {});

// Sends the region when there is one, then closes; a failed send keeps the window open.
export async function settle(b: RegionBridge, outcome: PickerOutcome): Promise<void> {
  if (outcome.kind === "none") return;
  if (outcome.kind === "finish" && outcome.region) {
    try {
      await b.emit("region-selected", outcome.region);
    } catch {
      return;
    }
  }
  await closeWindow(b);
}

export function RegionView({ bridge = defaultBridge() }: { bridge?: RegionBridge }) {
  useMemo(() => applyTheme(loadPrefs()), []);
  const picker = useMemo(
    () =>
      new RegionPicker(() => ({
        width: window.innerWidth,
        height: window.innerHeight,
        ratio: window.devicePixelRatio || 1,
      })),
    [],
  );
  const [state, setState] = useState<PickerState>(picker.state);
  const redraw = () => setState(picker.state);

  // Attached while the first render commits, not after the first frame as a plain effect would
  // be: the window holds the keyboard from its mapping on, and a key pressed in between (Esc
  // right after opening it, on a busy machine) would otherwise be lost.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const { outcome, handled } = picker.key(e.key, e.shiftKey);
      if (handled) e.preventDefault();
      redraw();
      void settle(bridge, outcome);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [picker, bridge]);

  const at = (e: MouseEvent) => ({ x: e.clientX, y: e.clientY });
  const { anchor, cursor } = state;
  return (
    <div
      class="region-veil"
      onMouseDown={(e) => {
        picker.press(e.button, at(e));
        redraw();
      }}
      onMouseMove={(e) => {
        if (!picker.anchor) return;
        picker.move(at(e));
        redraw();
      }}
      onMouseUp={(e) => void settle(bridge, picker.release(at(e)))}
      onContextMenu={(e) => e.preventDefault()}
    >
      {anchor && cursor && (
        <div
          class="region-rect"
          style={{
            left: `${Math.min(anchor.x, cursor.x)}px`,
            top: `${Math.min(anchor.y, cursor.y)}px`,
            width: `${Math.abs(cursor.x - anchor.x)}px`,
            height: `${Math.abs(cursor.y - anchor.y)}px`,
          }}
        />
      )}
      {!anchor && cursor && <div class="region-cursor" style={{ left: `${cursor.x}px`, top: `${cursor.y}px` }} />}
      {!anchor && <div class="region-hint">{REGION_HINT}</div>}
    </div>
  );
}
