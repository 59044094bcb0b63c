// @vitest-environment happy-dom
import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { OverlayView } from "../src/overlay/OverlayView";
import { SCREENSHOT_DIALOG_NOTICE } from "../src/solve/DialogNotice";
import { drawsOf } from "./support/draws";
import { fakeBridge } from "./support/fakeBridge";
import { manualFrames } from "./support/frames";
import { root } from "./support/root";

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

// The overlay over a bridge without window operations (they fail quietly).
async function mount() {
  const fake = fakeBridge({ hotkeys_get: () => ({ "answer-latest": "ctrl+shift+space" }) }, "overlay");
  act(() => render(<OverlayView bridge={fake.bridge} />, root));
  await settle();
  const send = async (event: string, payload: unknown = null) => {
    act(() => fake.bridge.deliver(event, payload, null));
    await settle();
  };
  return { ...fake, send };
}

const pills = () => [...root.querySelectorAll(".overlay-brand .pill, .overlay-nav .pill")].map((e) => `${e.className}|${e.textContent}`);
const label = (sel: string) => root.querySelector(sel)?.getAttribute("aria-label") ?? null;

describe("the overlay's texts", () => {
  it("shows the hint with the stored combination until something arrives", async () => {
    await mount();
    expect(root.querySelector(".overlay-empty")?.textContent).toBe("ctrl+shift+space answers the latest question.");
    expect(pills()).toEqual([]);
    expect(label(".ov-feather")).toBe("Tolm");
    expect(label(".overlay-hide")).toBe("Hide overlay");
  });

  it("pills follow the status, the answer's backend and its latency", async () => {
    const h = await mount();
    await h.send("overlay-state", { listening: true, micOpen: false, pttDown: false, mode: "cloud", snaps: 3 });
    expect(pills()).toEqual([
      "pill pill--local|● LIVE",
      "pill overlay-mic|🔇 mic muted",
      "pill|📎 3",
      "pill pill--backend|cloud",
    ]);
    await h.send("assist-started", { backend: "local", provider: "", model: "qwen3:4b", question: "" });
    await h.send("assist-token", "x");
    expect(pills().slice(3)).toEqual(["pill pill--backend overlay-model|💻 qwen3:4b"]);
    expect(root.querySelector(".overlay-current .caret")?.textContent).toBe("▍");
    await h.send("assist-done", { latency_ms: 2049 });
    expect(pills().slice(3)).toEqual(["pill pill--backend overlay-model|💻 qwen3:4b", "pill|2.0s"]);
    await h.send("hotkey", "overlay-scroll");
    expect(pills().at(-1)).toBe("pill pill--local|▶ scroll");
    expect(label(".pill.pill--local:last-child")).toBe("Auto-scrolling at reading pace — wheel or hotkey stops");
  });

  it("an answer whose stream ended before its end says so by its latency, until the next one", async () => {
    const h = await mount();
    const latency = () => pills().filter((p) => /\ds$/.test(p));
    for (const [payload, shown] of [
      [{ latency_ms: 728, cut_short: true }, "pill|cut short · 0.7s"],
      [{ latency_ms: 2049 }, "pill|2.0s"],
    ] as const) {
      await h.send("assist-started", { backend: "local", provider: "", model: "qwen3:4b", question: "" });
      await h.send("assist-token", "x");
      await h.send("assist-done", payload);
      expect(latency()).toEqual([shown]);
    }
  });

  it("past answers carry their question, cut at 120 characters", async () => {
    const h = await mount();
    const long = "Why ".repeat(40);
    for (const [q, text] of [[long, "First."], ["", "Second."], ["Third?", "Third."]]) {
      await h.send("assist-started", { question: q });
      await h.send("assist-token", text);
      await h.send("assist-done", { latency_ms: 1 });
    }
    const past = [...root.querySelectorAll(".overlay-prev")];
    expect(past.map((e) => e.getAttribute("aria-label"))).toEqual([`Answer to: ${long.slice(0, 120)}`, "Previous answer"]);
    expect(root.querySelectorAll(".overlay-sep")).toHaveLength(2);
    expect(pills().at(-1)).toBe("pill|↑ 2");
  });

  it("an answer that moves up to the past answers keeps what was drawn of it", async () => {
    const h = await mount();
    const table = "Results:\n\n| # | key |\n|---|---|\n" + Array.from({ length: 50 }, (_, r) => `| ${r} | \`k${r}\` |`).join("\n") + "\n\nDone.";
    // As the control window and the program send them: a seed, the start, the mode, word tokens.
    await h.send("answer-seed", "");
    await h.send("assist-started", { question: "Keys?" });
    await h.send("assist-mode", "new");
    for (const piece of table.split(/(?= )/)) await h.send("assist-token", piece);
    await h.send("assist-done", { latency_ms: 1 });
    const drawn = root.querySelector(".overlay-current table");
    expect(drawn?.querySelectorAll("tbody tr")).toHaveLength(50);
    await h.send("answer-seed", "");
    await h.send("assist-started", { question: "Next?" });
    await h.send("assist-mode", "new");
    await h.send("assist-token", "Next answer.");
    expect(root.querySelector(".overlay-prev table")).toBe(drawn);
    expect(root.querySelector(".overlay-prev")?.getAttribute("aria-label")).toBe("Answer to: Keys?");
    expect(root.querySelector(".overlay-current")?.textContent).toBe("Next answer.▍");
  });

  it("a token of a streaming answer draws the answer alone, not the whole overlay", async () => {
    const frames = manualFrames();
    try {
      const h = await mount();
      await h.send("assist-started", { question: "Keys?" });
      await h.send("assist-mode", "new");
      await h.send("assist-token", "Keys:");
      act(() => void frames.run());
      const words = Array.from({ length: 60 }, (_, i) => ` k${i}`);
      const draws = await drawsOf(OverlayView, async () => {
        for (const w of words) await h.send("assist-token", w);
        act(() => void frames.run());
      });
      expect(draws).toBe(0);
      expect(root.querySelector(".overlay-current")?.textContent).toBe(`Keys:${words.join("")}▍`);
      await h.send("assist-done", { latency_ms: 1500 });
      expect(root.querySelector(".overlay-current")?.textContent).toBe(`Keys:${words.join("")}`);
      expect(pills().at(-1)).toBe("pill|1.5s");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("retry buttons show while a solve is at hand and ask the control window to retry", async () => {
    const h = await mount();
    await h.send("solve-active", true);
    const buttons = [...root.querySelectorAll<HTMLButtonElement>("[data-retry]")];
    expect(buttons.map((b) => `${b.textContent} ${b.getAttribute("aria-label")}`)).toEqual([
      "⏱ Time Limit Exceeded — re-ask every model for a faster algorithm",
      "❌ Wrong Answer — re-ask every model to find the logical flaw",
      "💥 Runtime Error — re-ask every model to find the crash",
    ]);
    act(() => buttons[2].click());
    await settle();
    expect(h.emits("solve-retry")).toEqual(["retry-rte"]);
    await h.send("overlay-clear");
    expect(root.querySelector("[data-retry]")).toBeNull();
  });

  it("says under its bar while the desktop asks about a screenshot, until it has its answer", async () => {
    const h = await mount();
    await h.send("screenshot-dialog", true);
    expect(root.querySelector(".overlay-bar + [data-screenshot-dialog]")?.textContent).toBe(SCREENSHOT_DIALOG_NOTICE);
    await h.send("screenshot-dialog", false);
    expect(root.querySelector("[data-screenshot-dialog]")).toBeNull();
  });

  it("opacity follows the control window through the window, the card itself staying opaque", async () => {
    const h = await mount();
    await h.send("overlay-opacity", 0.35);
    expect(h.argsOf("plugin:window|set_opacity").at(-1)).toEqual({ value: 0.35 });
    expect((root.querySelector(".overlay") as HTMLElement).style.opacity).toBe("");
  });
});
