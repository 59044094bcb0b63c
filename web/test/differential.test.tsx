// @vitest-environment happy-dom
// What the page draws of an answer, at every step of its stream and at its end, against what the
// page's Markdown library (micromark with GitHub's extensions) gives for the text so far, after
// the math rewrite and the sentence break that come before it. Answers stream in random cuts;
// the seed is in every failure's message (TOLM_SEED=<n> runs that seed alone).
import { micromark } from "micromark";
import { gfm, gfmHtml } from "micromark-extension-gfm";
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { StreamingAnswer } from "../src/answer/AnswerMarkdown";
import { prepareText } from "../src/answer/markdown";
import { AnswerText } from "../src/answer/text";
import { SHAPES } from "./fixtures/shapes";
import { manualFrames } from "./support/frames";

function random(seed: number) {
  let s = seed >>> 0 || 1;
  return () => {
    // xorshift32
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s / 2 ** 32;
  };
}

const BLOCK = new Set(["p", "ul", "ol", "li", "blockquote", "pre", "table", "thead", "tbody", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "section", "div"]);
// The renderer's own wrappers and runs, which draw nothing of their own.
const WRAPPERS = "div.md-block, span.md-tail, span.md-run, span.md-code-lines";
// Footnote ids carry a prefix per answer.
const PREFIX = /^(#?)(?:a\d+-|user-content-)/;

function isBlock(n: Node | null): boolean {
  return n === null || (n.nodeType === 1 && BLOCK.has((n as Element).localName));
}

// Markup as a reader meets it: the renderer's wrappers gone, white space at block edges gone
// (the library writes a line break between blocks, which shows nothing), footnote ids without
// their prefix, and no link target (the page sends outside links to the browser).
function normalized(root: Element): string {
  const el = root.cloneNode(true) as Element;
  for (const w of [...el.querySelectorAll(WRAPPERS)].reverse()) if (!w.matches("div.md-block")) w.replaceWith(...w.childNodes);
  for (const w of el.querySelectorAll("div.md-block")) {
    // Blocks drawn apart stand on lines of their own, as the library's line break between them
    // puts the text of raw html it shows (a line break is white space in text).
    if (w.previousSibling?.nodeType === 3 && w.firstChild?.nodeType === 3) w.before("\n");
    w.replaceWith(...w.childNodes);
  }
  el.normalize();
  const walk = (node: Node) => {
    for (const child of [...node.childNodes]) {
      if (child.nodeType === 3) {
        // White space next to a block edge shows nothing, but in code.
        if ((child.parentNode as Element | null)?.closest?.("pre")) continue;
        let t = child.textContent ?? "";
        if (isBlock(child.previousSibling)) t = t.replace(/^\s+/, "");
        if (isBlock(child.nextSibling)) t = t.replace(/\s+$/, "");
        if (t === "") child.remove();
        else child.textContent = t;
      } else if (child.nodeType === 1) {
        const e = child as Element;
        e.removeAttribute("target");
        e.removeAttribute("rel");
        for (const a of ["id", "href", "aria-describedby"]) {
          const v = e.getAttribute(a);
          if (v !== null) e.setAttribute(a, v.replace(PREFIX, "$1"));
        }
        walk(e);
      }
    }
  };
  walk(el);
  return el.innerHTML;
}

// What the library draws of `text` after the page's rewrites, or of `read` as it stands.
function libraryHtml(text: string, read = prepareText(text)): string {
  const el = document.createElement("div");
  el.innerHTML = micromark(read, { extensions: [gfm()], htmlExtensions: [gfmHtml()] });
  return normalized(el);
}

// Lines models write, in pieces: markers and indentation, text with inline markup, fences, rows.
const STARTS = ["", "", "", "1. ", "2. ", "10. ", "3) ", "- ", "* ", "+ ", "   ", "  ", "    ", "  - ", "   - ", "     ", "> ", ">", "## ", "[^n]: ", "| "];
const TEXTS = [
  "Plain words",
  "a **bold** claim.",
  "with `code` in it",
  "costs $O(n \\log n)$ time",
  "see [docs](https://example.com)",
  "a note[^n] here.",
  "| a | b |",
  "|---|---|",
  "```py",
  "```",
  "~~~",
  "x = 1",
  "---",
  "- - -",
  "<!-- c",
  "-->",
  "Long sentence, with many words in it, that keeps on going past twenty six words, so that the page breaks it at a comma near its middle somewhere here.",
  "",
];
const BREAKS = ["\n", "\n", "\n", "\n\n", "\n\n", "\n\n\n", "\n \n"];

// A link definition stands last, as in answers: right before code it makes the library's html
// writer drop the code's line breaks (micromark 4.0.3), which no renderer should copy.
function generated(next: () => number, lines: number): string {
  const pick = <T,>(list: readonly T[]) => list[Math.floor(next() * list.length)];
  let text = "";
  for (let i = 0; i < lines; i++) text += (i > 0 ? pick(BREAKS) : "") + pick(STARTS) + pick(TEXTS);
  return next() < 0.5 ? `${text}\n\n${pick(["", "> ", "- ", "2. "])}[r]: https://example.com` : text;
}

// Both markups whole in the message: they differ anywhere in the answer.
function same(drawn: string, text: string, where: string, read?: string): void {
  const library = libraryHtml(text, read);
  if (drawn !== library) expect.fail(`${where}:\n  drawn:   ${JSON.stringify(drawn)}\n  library: ${JSON.stringify(library)}`);
}

let root: HTMLElement;
afterEach(() => {
  if (root) {
    render(null, root);
    root.remove();
  }
  vi.unstubAllGlobals();
});

// Streams `text` into the page's component as the windows do (an AnswerText, drawn once a frame)
// in cuts of 1 to `most` characters, and checks every frame and the end against the library; the
// end also against the library's reading of `read`, when given.
function streamAgainstLibrary(text: string, seed: number, most: number, label: string, read?: string): void {
  const next = random(seed);
  const frames = manualFrames();
  root = document.body.appendChild(document.createElement("div"));
  const answer = new AnswerText();
  act(() => render(<StreamingAnswer text={answer} streaming />, root));
  const shown = () => normalized(root.querySelector(".md") as Element);
  for (let at = 0; at < text.length; ) {
    const size = 1 + Math.floor(next() * most);
    answer.append(text.slice(at, at + size));
    at += size;
    act(() => void frames.run());
    same(shown(), text.slice(0, at), `${label}, seed ${seed}, after ${JSON.stringify(text.slice(0, at))}`);
  }
  act(() => render(<StreamingAnswer text={answer} />, root));
  same(shown(), text, `${label}, seed ${seed}, at the end`);
  if (read !== undefined) same(shown(), text, `${label}, seed ${seed}, at the end, as written`, read);
  render(null, root);
  root.remove();
}

const SEED = Number(process.env.TOLM_SEED ?? 20_260_214);

describe("an answer streamed in random cuts draws what the Markdown library gives for the text so far", () => {
  it.each(SHAPES.map(([name, text, read], i) => [name, text, read, i] as const))("%s", (name, text, read, i) => {
    for (const [k, most] of [1, 4, 12].entries()) streamAgainstLibrary(text, SEED + i * 7 + k, most, name, read);
  });

  it("generated answers", () => {
    const next = random(SEED);
    const runs = Number(process.env.TOLM_RUNS ?? 60);
    const fails: string[] = [];
    for (let run = 0; run < runs; run++) {
      const seed = Math.floor(next() * 2 ** 31);
      try {
        streamAgainstLibrary(generated(random(seed), 12), seed, 8, `generated answer ${run}: ${JSON.stringify(generated(random(seed), 12))}`);
      } catch (e) {
        if (!process.env.TOLM_ALL) throw e;
        fails.push(String(e).slice(0, 3000));
        render(null, root);
        root.remove();
      }
    }
    if (fails.length) throw new Error(fails.length + " failed\n" + fails.join("\n=====\n"));
  });
});
