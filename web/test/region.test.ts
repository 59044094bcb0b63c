// @vitest-environment happy-dom
import { h, render } from "preact";
import { describe, expect, it } from "vitest";
import { RegionPicker, regionBetween, type PickerOutcome } from "../src/region/picker";
import { RegionView, settle } from "../src/region/RegionView";
import { root } from "./support/root";

const picker = (ratio = 1, width = 800, height = 600) => new RegionPicker(() => ({ width, height, ratio }));

describe("the selection rectangle", () => {
  it.each<[string, [number, number], [number, number], number, unknown]>([
    ["a drag up and left at ratio 1.5", [100, 100], [40, 220], 1.5, { x: 60, y: 150, w: 90, h: 180 }],
    ["8 × 200 is too narrow", [10, 10], [18, 210], 1, null],
    ["9 × 9 is the smallest", [10, 10], [19, 19], 1, { x: 10, y: 10, w: 9, h: 9 }],
    ["6 CSS pixels at ratio 1.5 are 9", [0, 0], [6, 6], 1.5, { x: 0, y: 0, w: 9, h: 9 }],
    ["a click without a drag", [5, 5], [5, 5], 2, null],
    ["halves round", [0.3, 0.3], [10.5, 10.5], 1, { x: 0, y: 0, w: 10, h: 10 }],
  ])("%s", (_name, [ax, ay], [px, py], ratio, region) => {
    expect(regionBetween({ x: ax, y: ay }, { x: px, y: py }, ratio)).toEqual(region);
  });
});

describe("mouse and keys", () => {
  it("a primary press anchors, moves follow, release finishes; other buttons only finish", () => {
    const p = picker(1.5);
    p.press(2, { x: 1, y: 1 });
    expect(p.state).toEqual({ anchor: null, cursor: null });
    p.move({ x: 5, y: 5 });
    expect(p.cursor).toBeNull();
    p.press(0, { x: 100, y: 100 });
    p.move({ x: 70, y: 150 });
    expect(p.state).toEqual({ anchor: { x: 100, y: 100 }, cursor: { x: 70, y: 150 } });
    // A second press starts over.
    p.press(0, { x: 100, y: 100 });
    expect(p.release({ x: 40, y: 220 })).toEqual({ kind: "finish", region: { x: 60, y: 150, w: 90, h: 180 } });
    expect(picker().release({ x: 3, y: 3 })).toEqual({ kind: "finish", region: null });
  });

  it("keyboard only: Enter anchors the centre, Shift+Right ×3 and Down ×2, Enter sends 150 × 20", () => {
    const p = picker(2);
    const keys: [string, boolean][] = [
      ["Enter", false],
      ["ArrowRight", true],
      ["ArrowRight", true],
      ["ArrowRight", true],
      ["ArrowDown", false],
      ["ArrowDown", false],
    ];
    for (const [k, shift] of keys) expect(p.key(k, shift)).toEqual({ outcome: { kind: "none" }, handled: true });
    expect(p.state).toEqual({ anchor: { x: 400, y: 300 }, cursor: { x: 550, y: 320 } });
    expect(p.key(" ", false)).toEqual({
      outcome: { kind: "finish", region: { x: 800, y: 600, w: 300, h: 40 } },
      handled: true,
    });
  });

  it("arrows start from the centre without a cursor and stop at the edges", () => {
    const p = picker(1, 101, 60);
    p.key("ArrowLeft", false);
    expect(p.cursor).toEqual({ x: 41, y: 30 });
    for (let i = 0; i < 3; i++) p.key("ArrowLeft", true);
    for (let i = 0; i < 9; i++) p.key("ArrowDown", true);
    expect(p.cursor).toEqual({ x: 0, y: 60 });
    for (let i = 0; i < 9; i++) p.key("ArrowRight", true);
    p.key("ArrowUp", true);
    p.key("ArrowUp", true);
    expect(p.cursor).toEqual({ x: 101, y: 0 });
    expect(p.anchor).toBeNull();
  });

  it.each<[string, PickerOutcome["kind"], boolean]>([
    ["Escape", "cancel", false],
    ["a", "none", false],
    ["Tab", "none", false],
  ])("%s gives %s", (key, kind, handled) => {
    expect(picker().key(key, false)).toEqual({ outcome: { kind }, handled });
  });
});

function fakeBridge(emitFails = false) {
  const log: string[] = [];
  return {
    log,
    bridge: {
      invoke: async <T,>(cmd: string): Promise<T> => {
        log.push(cmd);
        return undefined as T;
      },
      emit: async (event: string, payload?: unknown) => {
        if (emitFails) throw "emit failed";
        log.push(`${event} ${JSON.stringify(payload)}`);
      },
    },
  };
}

describe("sending and closing", () => {
  it.each<[string, PickerOutcome, boolean, string[]]>([
    ["a region is sent, then the window closes", { kind: "finish", region: { x: 1, y: 2, w: 9, h: 9 } }, false, [
      'region-selected {"x":1,"y":2,"w":9,"h":9}',
      "plugin:window|close",
    ]],
    ["too small: closes without sending", { kind: "finish", region: null }, false, ["plugin:window|close"]],
    ["Esc closes", { kind: "cancel" }, false, ["plugin:window|close"]],
    ["nothing happens on other input", { kind: "none" }, false, []],
    ["a failed send keeps the window open", { kind: "finish", region: { x: 0, y: 0, w: 9, h: 9 } }, true, []],
    ["Esc still closes after a failed send", { kind: "cancel" }, true, ["plugin:window|close"]],
  ])("%s", async (_name, outcome, emitFails, log) => {
    const f = fakeBridge(emitFails);
    await settle(f.bridge, outcome);
    expect(f.log).toEqual(log);
  });
});

describe("the picker's page", () => {
  // The window has the keyboard before its page has drawn a frame: a key that arrives right after
  // the first render must reach the picker, with no frame or timer in between.
  it("hears Esc as soon as it has rendered, and closes", async () => {
    const f = fakeBridge();
    render(h(RegionView, { bridge: f.bridge }), root);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    await Promise.resolve();
    expect(f.log).toEqual(["plugin:window|close"]);
  });
});
