// @vitest-environment happy-dom
// Answers a model can be steered into writing render as their own text, escaped, in plain
// elements only: past the parser's caps a block's rest is text.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AnswerMarkdown, StreamingAnswer } from "../src/answer/AnswerMarkdown";
import { AnswerText } from "../src/answer/text";
import {
  MAX_BRACKET_DEPTH,
  MAX_LINE_CHARS,
  MAX_LINES,
  MAX_MARKS,
  MAX_NESTING,
  MAX_PARSE_CHARS,
  MAX_PIPES,
  MAX_UNDERLINES,
  parseLimit,
} from "../src/answer/limits";
import { plainChunks } from "../src/answer/renderer";
import { HOSTILE, tokens } from "./fixtures/answers.mjs";
import { manualFrames } from "./support/frames";

let root: HTMLElement;
beforeEach(() => {
  root = document.body.appendChild(document.createElement("div"));
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
});

// The element names under the answer's container.
function elements(el: Element): string[] {
  return [...new Set([...el.querySelectorAll("*")].map((e) => e.tagName.toLowerCase()))].sort();
}

describe("hostile answers", () => {
  it.each(HOSTILE.map((h) => [h.name, h.text] as const))("%s: whole, its text in plain elements", (_, text) => {
    render(<StreamingAnswer text={text} />, root);
    const md = root.querySelector(".md") as Element;
    expect(md.textContent === text, "the text shown is the answer's").toBe(true);
    for (const name of elements(md)) expect(["div", "p"]).toContain(name);

    render(<AnswerMarkdown text={text} />, root);
    const past = root.querySelector(".md") as Element;
    expect(past.textContent === text).toBe(true);
    for (const name of elements(past)) expect(["div", "p"]).toContain(name);
  });

  it("shows markup past a cap as text, never as elements", () => {
    const text = "[".repeat(MAX_BRACKET_DEPTH + 1) + '<img src=x onerror="window.__ran = 1"><script>window.__ran = 2</script>';
    render(<StreamingAnswer text={text} />, root);
    expect(root.querySelector(".md")?.textContent).toBe(text);
    expect(elements(root)).toEqual(["div", "p"]);
  });

  it.each(HOSTILE.map((h) => [h.name, h.text] as const))("%s: streamed, the same in the end", (_, text) => {
    let so = "";
    for (const token of tokens(text, Math.ceil(text.length / 40))) {
      so += token;
      render(<StreamingAnswer text={so} streaming />, root);
      for (const name of elements(root)) expect(["div", "p", "span"]).toContain(name);
    }
    render(<StreamingAnswer text={so} />, root);
    const md = root.querySelector(".md") as Element;
    expect(md.textContent === text).toBe(true);
    const fresh = document.createElement("div");
    render(<StreamingAnswer text={text} />, fresh);
    expect(md.innerHTML === (fresh.querySelector(".md") as Element).innerHTML, "the same as a whole render").toBe(true);
    render(null, fresh);
  });
});

const MARKDOWN = ["blockquote", "div", "em", "hr", "li", "ol", "p", "span", "strong", "ul"];

describe("hostile answers streamed token by token", () => {
  // As the window gets them: 20-character tokens, each added to the answer as it comes, and a
  // frame now and then draws what came since the last one.
  it.each(HOSTILE.map((h) => [h.name, h.text] as const))("%s: plain elements all along, the whole render in the end", (_, text) => {
    const frames = manualFrames();
    const answer = new AnswerText();
    act(() => render(<StreamingAnswer text={answer} streaming />, root));
    let due = 1;
    let drawn = 0;
    for (const token of tokens(text, 20)) {
      answer.append(token);
      if (--due > 0) continue;
      act(() => void frames.run());
      // Between 1 and 16 tokens a frame, never the same count twice in a row.
      due = 1 + ((drawn * 7) % 16);
      // A short start of an input is Markdown, shown as such; never anything else.
      if (drawn++ % 64 === 0) for (const name of elements(root)) expect(MARKDOWN).toContain(name);
    }
    act(() => void frames.run());
    const md = root.querySelector(".md") as Element;
    expect(md.textContent === text, "every token is shown once the frames have run").toBe(true);
    act(() => render(<StreamingAnswer text={answer} />, root));
    expect(frames.pending).toBe(0);
    const fresh = document.createElement("div");
    render(<StreamingAnswer text={text} />, fresh);
    expect(md.innerHTML === (fresh.querySelector(".md") as Element).innerHTML, "the same as a whole render").toBe(true);
    for (const name of elements(md)) expect(["div", "p"]).toContain(name);
    render(null, fresh);
  });
});

const long = (n: number) => "word ".repeat(n);

describe("parseLimit", () => {
  it.each<[string, string, number | ((text: string) => number)]>([
    ["plain text is all parsed", "Hello, **world**.\n- item\n> quote", (t) => t.length],
    ["nesting at the cap", "- ".repeat(MAX_NESTING) + "x", (t) => t.length],
    ["nesting past the cap, from its line on", "ok\n" + "> ".repeat(MAX_NESTING + 1) + "x\nmore", 3],
    ["ordered items and footnote definitions nest too", "ok\n" + "1. [^a]: ".repeat(9) + "x", 3],
    ["brackets open at the cap", "[".repeat(MAX_BRACKET_DEPTH) + "x", (t) => t.length],
    ["brackets open past the cap", "a\nb\n" + "[".repeat(MAX_BRACKET_DEPTH + 1), 4],
    ["closed brackets never add up", "[a] ".repeat(MAX_BRACKET_DEPTH * 4), (t) => t.length],
    ["marks in one paragraph at the cap", "*a".repeat(MAX_MARKS), (t) => t.length],
    ["marks past the cap, from the line that passes it", "a\n" + "*a ".repeat(MAX_MARKS - 1) + "\n*b *c", MAX_MARKS * 3],
    ["escapes and references are marks", "x\n" + "\\[&".repeat(MAX_MARKS), 2],
    ["each list item is a paragraph of its own", ("- " + "`c` ".repeat(100) + "\n").repeat(20), (t) => t.length],
    ["lines of one paragraph past the cap", "line\n".repeat(MAX_LINES + 5), MAX_LINES * 5],
    ["underlines past the cap", "a\n===\n".repeat(MAX_UNDERLINES + 1), MAX_UNDERLINES * 6 + 2],
    ["pipes on one line past the cap", "a\n" + "|".repeat(MAX_PIPES + 1), 2],
    ["code lines count only toward the size", "```\n" + "*[<\\`\n".repeat(2000) + "```", (t) => t.length],
    ["a first line past its cap, at its last space before it", long(MAX_LINE_CHARS), MAX_LINE_CHARS],
    ["... which may lie well before it", "x".repeat(MAX_LINE_CHARS - 100) + " " + "y".repeat(200), MAX_LINE_CHARS - 100],
    ["a first line without spaces, at the cap", "x".repeat(MAX_LINE_CHARS + 10), MAX_LINE_CHARS],
    ["never between the halves of a surrogate pair", "x" + "😀".repeat(MAX_LINE_CHARS), MAX_LINE_CHARS - 1],
    ["a later line past its cap, from its start", "first\n" + long(MAX_LINE_CHARS), 6],
    ["a block past the size cap, from the line that passes it", ("- " + "x".repeat(97) + "\n").repeat(MAX_PARSE_CHARS / 100 + 5), Math.floor(MAX_PARSE_CHARS / 100) * 100],
    ["caps within a cut first line still count", "[".repeat(MAX_BRACKET_DEPTH + 1) + long(MAX_LINE_CHARS), 0],
  ])("%s", (_, text, want) => {
    expect(parseLimit(text)).toBe(typeof want === "number" ? want : want(text));
  });
});

describe("plainChunks", () => {
  const K = 4096;
  it.each<[string, string, number, number[]]>([
    ["a short text is one chunk", "word ".repeat(100), 0, [500]],
    ["after the last line break within a chunk's reach", "a\n".repeat(K), 0, [K, 2 * K]],
    ["else after its last white space", "abcd ".repeat(K), 0, [K - 1, 2 * K - 2, 3 * K - 3, 4 * K - 4, 5 * K - 5, 5 * K]],
    ["else at the reach", "x".repeat(2 * K + 1), 0, [K, 2 * K, 2 * K + 1]],
    ["never between the halves of a surrogate pair", "x" + "😀".repeat(K), 0, [K - 1, 2 * K - 1, 2 * K + 1]],
    ["from where a chunk starts", "x".repeat(100) + "y".repeat(K + 1), 100, [K + 100, K + 101]],
  ])("%s", (_, text, from, ends) => {
    expect(plainChunks(text, from)).toEqual(ends);
  });
});
