import { SOLVE_LANGUAGES } from "../frame/constants";
import { fieldValue } from "../frame/fields";
import type { Prefs } from "../frame/prefs";
import { useStore } from "../frame/store";
import { useWindowPrefs } from "../frame/windowPrefs";
import { usesProvider } from "./board";
import type { SolveFlow } from "./workflow";

interface Props {
  solve: SolveFlow;
  streaming: boolean;
  // The applied hotkey map: action to combination as stored.
  hotkeys: Readonly<Record<string, string>>;
}

const FALLBACK_COMBOS: Readonly<Record<string, string>> = {
  "solve-screen": "Ctrl+Shift+S",
  "solve-region": "Ctrl+Shift+R",
  "solve-clipboard": "Ctrl+Shift+X",
  "snap-add": "Ctrl+Shift+A",
};

export function comboOf(hotkeys: Readonly<Record<string, string>>, action: string): string {
  return hotkeys[action] || FALLBACK_COMBOS[action] || "";
}

// The screen-solve button says what leaves the machine: with gemini among the providers the
// screenshot itself goes to it to be read.
export function solveScreenTitle(prefs: Pick<Prefs, "mode" | "cloudProvider" | "cloudBackups">, combo: string): string {
  if (usesProvider(prefs, "gemini")) {
    return `Screenshot the screen and answer the problem on it (${combo}). Gemini is among your cloud providers, so the screenshot itself is sent to Gemini to be read.`;
  }
  return `Screenshot the screen, read it on-device, and answer the problem on it (${combo}). Nothing leaves this machine unless your routing does.`;
}

const RETRIES: readonly [string, "TLE" | "WA" | "RTE", string][] = [
  [
    "⏱ TLE",
    "TLE",
    "The submitted solution got Time Limit Exceeded — re-ask every model for a fundamentally faster algorithm (no micro-optimization).",
  ],
  ["❌ WA", "WA", "The submitted solution got Wrong Answer — re-ask every model to find the logical flaw and fix it."],
  [
    "💥 RTE",
    "RTE",
    "The submitted solution got Runtime Error — re-ask every model to find the crash (bounds, unreset state, recursion depth) and fix it.",
  ],
];

export function SolveControls({ solve, streaming, hotkeys }: Props) {
  const { prefs, updatePrefs } = useWindowPrefs();
  const s = useStore(solve);
  const combo = (action: string) => comboOf(hotkeys, action);
  return (
    <>
      <button
        class="btn"
        data-action="solve-screen"
        disabled={streaming}
        title={solveScreenTitle(prefs, combo("solve-screen"))}
        onClick={() => void solve.solveScreen()}
      >
        📸 Solve screen
      </button>
      <button
        class="btn"
        data-action="solve-region"
        disabled={streaming}
        title={`Drag-select a part of the screen to solve (${combo("solve-region")}). Esc cancels the selection.`}
        onClick={() => solve.regionSelect()}
      >
        🎯 Region
      </button>
      <button
        class="btn"
        data-action="solve-clipboard"
        disabled={streaming}
        title={`Solve the problem text you copied (Ctrl+C in the browser, then ${combo("solve-clipboard")}). Exact text — samples arrive verbatim, no OCR involved.`}
        onClick={() => void solve.solveClipboard()}
      >
        📋 Clipboard
      </button>
      {s.solved &&
        RETRIES.map(([label, verdict, title]) => (
          <button class="btn" data-retry={verdict} disabled={streaming} title={title} onClick={() => void solve.retrySolve(verdict)}>
            {label}
          </button>
        ))}
      <button
        class="btn"
        data-action="snap"
        disabled={streaming}
        title={`Snap this screen onto the stack (${combo("snap-add")}) — for problems longer than one screen. Snap each screenful while scrolling, then Solve screen answers them all.`}
        onClick={() => void solve.snapScreen()}
      >
        ➕ Snap
      </button>
      {s.snaps > 0 && (
        <button
          class="btn"
          data-action="discard-snaps"
          title="Snaps waiting — Solve screen answers them joined. Click to discard."
          onClick={() => solve.discardSnaps()}
        >
          {s.snaps} snapped ✕
        </button>
      )}
      <select
        class="in"
        aria-label="Solve language"
        title="Language for Solve screen code (FR-C4). Auto = whatever fits the problem."
        value={prefs.solveLang}
        onChange={(e) => updatePrefs({ solveLang: fieldValue(e) })}
      >
        <option value="">Auto language</option>
        {SOLVE_LANGUAGES.map((l) => (
          <option value={l}>{l}</option>
        ))}
      </select>
    </>
  );
}
