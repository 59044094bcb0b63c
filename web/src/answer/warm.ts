import { h, render } from "preact";
import { StreamingAnswer } from "./AnswerMarkdown";

// Every shape an answer takes, small: streamed through the renderer once while the page idles,
// so the first real answer does not pay for compiling the renderer's code (the engine runs new
// code slowly at first) and for loading the code font, in the frames the user watches.
export const WARM_ANSWER = [
  "## Approach",
  "",
  "1. **Clarify** the *inputs* and the `edge cases` first.",
  "",
  "   Ask what the limits are, then say the plan out loud.",
  "",
  "2. **Design** it:",
  "",
  "   ```python",
  "   def solve(xs: list[int]) -> int:",
  "       seen = {}",
  "       for i, x in enumerate(xs):",
  "           seen[x] = i",
  "       return len(seen)",
  "   ```",
  "",
  "- a point, with [a link](#fn) and ~~a slip~~",
  "  - a nested point",
  "- [ ] a task",
  "",
  "| # | key | time | status |",
  "|---|:---|---:|:---:|",
  "| 1 | `key_1` | 37 ms | **ok** |",
  "| 2 | `key_2` | 74 ms | O(n log n) |",
  "| 3 | `key_3` | 111 ms | *slow* |",
  "",
  "> A quote, and a footnote.[^1]",
  "",
  "The cost is $O(n \\log n)$, and $$\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$$",
  "",
  "```ts",
  "const total = xs.reduce((a, b) => a + b, 0);",
  "```",
  "",
  "[^1]: The footnote.",
  "",
].join("\n");

// How much of the text each step adds. One pass: the pages' engine runs without its JIT
// (shell/engine_options.h), so a second one would compile nothing and only leave garbage.
const STEP_CHARS = 6;
// Steps run in slices this long, one a task, so input and drawing go on between them.
const SLICE_MS = 8;

export interface WarmDeps {
  later(run: () => void): void;
  now(): number;
  loadFont(font: string): Promise<unknown>;
  // Lays `html` out once where the window shows answers, unseen, and takes it away again.
  layOut(html: string): void;
}

// The first layout of an answer looks up fonts for the characters the text font lacks, shapes
// each word and runs layout code the engine has not run yet: paid here, in one task while the page
// idles, not in the first frame of the first answer. The box sits where answers are shown (the
// overlay's answers are smaller), hidden, and is gone before the task ends.
function layOutUnseen(html: string): void {
  const area = document.querySelector(".overlay-answer") ?? document.body;
  const box = document.createElement("div");
  box.className = "md";
  box.setAttribute("aria-hidden", "true");
  box.style.cssText = "position: absolute; left: 0; top: 0; width: 100%; visibility: hidden; pointer-events: none";
  box.innerHTML = html;
  area.appendChild(box);
  box.getBoundingClientRect();
  box.remove();
}

const browserDeps = (): WarmDeps => ({
  later: (run) => setTimeout(run, 0),
  now: () => performance.now(),
  loadFont: (font) => (document.fonts ? document.fonts.load(font, "a{}") : Promise.resolve()),
  layOut: layOutUnseen,
});

// Streams WARM_ANSWER into a detached element, a few characters a step, in short slices; then
// ends it as an answer's end is drawn. Gives a promise settled when done.
export function warmAnswers(deps: WarmDeps = browserDeps()): Promise<void> {
  // The code font loads on first use; without this the first code in an answer waits for it and
  // every answer is laid out again when it comes.
  const font = deps.loadFont('1em "JetBrains Mono Variable"').catch(() => {});
  const el = document.createElement("div");
  const steps: Array<[string, boolean]> = [];
  for (let at = STEP_CHARS; at < WARM_ANSWER.length; at += STEP_CHARS) steps.push([WARM_ANSWER.slice(0, at), true]);
  steps.push([WARM_ANSWER, false]);
  // A new answer starts from nothing.
  steps.push(["", false]);
  let next = 0;
  // The whole sample as the renderer drew it, laid out at the end.
  let drawn = "";
  return new Promise<void>((resolve) => {
    const slice = () => {
      const until = deps.now() + SLICE_MS;
      while (next < steps.length) {
        const [text, streaming] = steps[next++];
        render(h(StreamingAnswer, { text, streaming }), el);
        if (text === WARM_ANSWER) drawn = el.innerHTML;
        if (deps.now() >= until) break;
      }
      if (next < steps.length) {
        deps.later(slice);
        return;
      }
      render(null, el);
      void font.then(() => {
        deps.layOut(`${drawn}<span class="caret">▍</span>`);
        resolve();
      });
    };
    deps.later(slice);
  });
}
