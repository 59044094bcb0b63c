// @vitest-environment happy-dom
import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it } from "vitest";
import { defaultPrefs, mergePrefs, type Prefs } from "../src/frame/prefs";
import { NO_TRAITS } from "../src/frame/providers";
import { LiveSession } from "../src/session/live";
import { SessionTab } from "../src/session/SessionTab";
import { solveScreenTitle } from "../src/solve/SolveControls";
import { SolveFlow } from "../src/solve/workflow";
import { fakeBridge } from "./support/fakeBridge";
import { root } from "./support/root";
import { withPrefs } from "./support/windowPrefs";

function mount(over: Partial<Prefs> = {}, hotkeys: Record<string, string> = {}) {
  const f = fakeBridge({
    clipboard_text: () => "Sum two numbers.",
    assist_generate: () => "```python\nprint(1)\n```",
    solve_screen_png: () => "",
    solve_screen: () => "screen text",
    region_select: () => Promise.reject("no primary monitor"),
  });
  let prefs = mergePrefs(defaultPrefs(), { cloudProvider: "mistral", ...over });
  const live = new LiveSession({ bridge: f.bridge, now: () => 0, prefs: () => prefs, updatePrefs: () => {} });
  const solve = new SolveFlow({ bridge: f.bridge, live, prefs: () => prefs, providerName: (id) => id, traits: () => NO_TRAITS, log: () => {} });
  solve.attach();
  const draw = () =>
    act(() =>
      render(
        withPrefs(prefs, <SessionTab live={live} solve={solve} hotkeys={hotkeys} />, (c) => {
          prefs = mergePrefs(prefs, c);
          draw();
        }),
        root,
      ),
    );
  draw();
  return { ...f, live, solve, prefs: () => prefs, draw };
}

const buttons = () => [...root.querySelectorAll<HTMLButtonElement>(".controls button")].map((b) => b.textContent);
const button = (sel: string) => root.querySelector<HTMLButtonElement>(sel)!;
const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("the solve controls", () => {
  it("follow Generate in order; the verdicts come with a finished solve, the discard button with snaps", async () => {
    const h = mount();
    const solveButtons = ["📸 Solve screen", "🎯 Region", "📋 Clipboard", "➕ Snap"];
    expect(buttons().slice(-5)).toEqual(["Generate", ...solveButtons]);
    await act(() => h.solve.solveClipboard());
    await settle();
    expect(buttons().slice(-8)).toEqual(["Generate", "📸 Solve screen", "🎯 Region", "📋 Clipboard", "⏱ TLE", "❌ WA", "💥 RTE", "➕ Snap"]);
    await act(() => button("[data-action='snap']").click());
    await settle();
    expect(button("[data-action='discard-snaps']").textContent).toBe("1 snapped ✕");
    await act(() => button("[data-action='discard-snaps']").click());
    expect(root.querySelector("[data-action='discard-snaps']")).toBeNull();
  });

  it("are disabled while an answer streams, except the language", async () => {
    const h = mount();
    await act(() => h.live.pane.showSolve({ status: "streaming" }));
    for (const action of ["solve-screen", "solve-region", "solve-clipboard", "snap"]) {
      expect(button(`[data-action='${action}']`).disabled, action).toBe(true);
    }
    expect(root.querySelector<HTMLSelectElement>("[aria-label='Solve language']")!.disabled).toBe(false);
  });

  it("the language select offers automatic and the nine languages and stores the choice", async () => {
    const h = mount();
    const select = root.querySelector<HTMLSelectElement>("[aria-label='Solve language']")!;
    expect([...select.options].map((o) => o.value)).toEqual(["", "Python", "JavaScript", "TypeScript", "Java", "C++", "C#", "Go", "Rust", "SQL"]);
    expect(select.options[0].textContent).toBe("Auto language");
    await act(() => {
      select.value = "Go";
      select.dispatchEvent(new Event("change"));
    });
    expect(h.prefs().solveLang).toBe("Go");
  });

  it("a region picker that cannot open shows its error", async () => {
    const h = mount();
    await act(() => button("[data-action='solve-region']").click());
    await settle();
    expect(h.live.pane.state.error).toBe("no primary monitor");
  });

  it.each([
    ["the applied map's combination as stored", { "solve-clipboard": "ctrl+alt+x", "snap-add": "alt+s" }, "ctrl+alt+x", "alt+s"],
    ["the default when the action has none", {}, "Ctrl+Shift+X", "Ctrl+Shift+A"],
  ])("tooltips name %s", (_, map, clip, snap) => {
    mount({}, map);
    expect(button("[data-action='solve-clipboard']").title).toContain(`then ${clip})`);
    expect(button("[data-action='snap']").title).toContain(`stack (${snap})`);
    expect(button("[data-action='solve-region']").title).toBe("Drag-select a part of the screen to solve (Ctrl+Shift+R). Esc cancels the selection.");
  });

  it.each([
    ["no gemini: the picture is read on this machine", { mode: "auto" as const, cloudProvider: "groq", cloudBackups: [] }, "Screenshot the screen, read it on-device, and answer the problem on it (Ctrl+Shift+S). Nothing leaves this machine unless your routing does."],
    ["Local only: the picture stays here whoever the cloud providers are", { mode: "local" as const, cloudProvider: "gemini", cloudBackups: [] }, /^Screenshot the screen, read it on-device/],
    ["gemini as a backup: the picture goes to it", { mode: "auto" as const, cloudProvider: "groq", cloudBackups: [{ provider: "gemini", model: "" }] }, /^Screenshot the screen and answer the problem on it \(Ctrl\+Shift\+S\)\. Gemini is among your cloud providers, so the screenshot itself is sent to Gemini/],
  ])("the screen-solve tooltip says where the picture goes — %s", (_, prefs, want) => {
    expect(solveScreenTitle(prefs, "Ctrl+Shift+S")).toMatch(want);
  });
});
