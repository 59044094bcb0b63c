// @vitest-environment happy-dom
import { render } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/answer/markdown", async (importOriginal) => {
  const real = await importOriginal<typeof import("../src/answer/markdown")>();
  return { ...real, markdownHtml: vi.fn(real.markdownHtml) };
});

import { markdownHtml } from "../src/answer/markdown";
import { StreamingAnswer } from "../src/answer/AnswerMarkdown";
import { AnswerRenderer } from "../src/answer/renderer";

const parsed = vi.mocked(markdownHtml);
let root: HTMLElement;

beforeEach(() => {
  root = document.createElement("div");
  document.body.appendChild(root);
  parsed.mockClear();
});
afterEach(() => {
  render(null, root);
  root.remove();
});

function random(seed: number) {
  return () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
}

const PIECES = [
  "x = 1", "y", " = f(x)", "\n", " # note", "n += 1", "print(n)", "\n", "    ", "if n:", "\n", "x = 1", "\n", "\n", "    ", "def f(a, b):", "return a", "{", "}", " $5 ", "$x^2$", "\\alpha", "\\", "`", "``", "```", "~~~",
  "~", ",", ", ", ".", " word", " and", "<b>", "&amp;", '"', "[^a]", "[r]", "|", "\t", "$$", "\\[", "\\]",
];

describe("a code block being written", () => {
  it("renders exactly as parsing the whole text again would, token by token", () => {
    const next = random(11);
    for (let run = 0; run < 24; run++) {
      const fence = ["```python", "```", "~~~ js", "````"][run % 4];
      let body = "";
      for (let i = 0; i < 60; i++) body += PIECES[Math.floor(next() * PIECES.length)];
      const text = `${fence}\n${body}`;
      const streaming = new AnswerRenderer("t-");
      let at = 0;
      while (at < text.length) {
        at += 1 + Math.floor(next() * 6);
        const part = text.slice(0, at);
        const fresh = new AnswerRenderer("t-").update(part);
        expect(streaming.update(part), JSON.stringify(part)).toEqual(fresh);
      }
    }
  }, 60_000);

  it("appends to the block without parsing it", () => {
    const lines = Array.from({ length: 100 }, (_, i) => `    total += values[${i}] * ${i}  # keep a running sum`);
    let text = "Intro.\n\n```python\n";
    render(<StreamingAnswer text={text} />, root);
    parsed.mockClear();
    for (const line of lines) {
      for (const token of line.match(/[\s\S]{1,5}/g) ?? []) {
        text += token;
        render(<StreamingAnswer text={text} />, root);
      }
      text += "\n";
      render(<StreamingAnswer text={text} />, root);
    }
    expect(parsed).not.toHaveBeenCalled();
    const code = root.querySelector("pre > code") as HTMLElement;
    expect(code.className).toBe("language-python");
    expect(code.textContent).toBe(lines.join("\n") + "\n");
    // Complete lines sit in groups of their own; the line being written stays outside them.
    expect(code.querySelectorAll(".md-code-lines")).toHaveLength(3);

    text += "```\n\nDone.";
    render(<StreamingAnswer text={text} />, root);
    const closed = root.querySelector("pre > code") as HTMLElement;
    expect(closed.textContent).toBe(lines.join("\n") + "\n");
    expect(closed.querySelectorAll(".md-code-lines")).toHaveLength(0);
    expect(root.querySelector(".md-block:last-child")?.textContent).toBe("Done.");
  });

  it("parses again when the added text could change the block", () => {
    let text = "```\nplain line\n";
    render(<StreamingAnswer text={text} />, root);
    for (const [piece, parses] of [
      ["more", 0],
      [" $x$", 1],
      ["\n``", 1],
      ["`", 1],
    ] as const) {
      text += piece;
      parsed.mockClear();
      render(<StreamingAnswer text={text} />, root);
      expect(parsed.mock.calls.length, piece).toBe(parses);
    }
    // The last piece closed the fence: its text is code now, left as typed.
    expect(root.querySelector("pre code")?.textContent).toBe("plain line\nmore $x$\n");
  });
});

const CELLS = ["1", " a ", "b", " | ", "|", "\n| ", "\n|", "x y", "$5", "`c`", "\\", ",", ".", " and more.", ":", "**b**", "[l](http://x.org)", "\n"];

describe("a table being written", () => {
  it("renders exactly as parsing the whole text again would, token by token", () => {
    const next = random(5);
    for (let run = 0; run < 24; run++) {
      let body = "";
      for (let i = 0; i < 50; i++) body += CELLS[Math.floor(next() * CELLS.length)];
      const text = `| h | i | j |\n|---|:-:|--:|\n| ${body}`;
      const streaming = new AnswerRenderer("t-");
      let at = 0;
      while (at < text.length) {
        at += 1 + Math.floor(next() * 5);
        const part = text.slice(0, at);
        expect(streaming.update(part), JSON.stringify(part)).toEqual(new AnswerRenderer("t-").update(part));
      }
    }
  }, 60_000);

  it("parses only the rows from the last one on and replaces only those", () => {
    let text = "| # | name |\n|---|---|\n";
    render(<StreamingAnswer text={text} />, root);
    let first: Element | null = null;
    for (let r = 0; r < 40; r++) {
      if (r === 1) first = root.querySelector("table");
      for (const token of [`| ${r} `, `| item`, `-${r} |`, "\n"]) {
        text += token;
        parsed.mockClear();
        render(<StreamingAnswer text={text} />, root);
        for (const [doc] of parsed.mock.calls) expect(doc.split("\n").length).toBeLessThanOrEqual(4);
      }
    }
    expect(root.querySelector("table")).toBe(first);
    const rows = [...root.querySelectorAll("tbody tr")].map((tr) => [...tr.children].map((td) => td.textContent));
    expect(rows).toEqual(Array.from({ length: 40 }, (_, r) => [String(r), `item-${r}`]));
    const fresh = document.createElement("div");
    render(<StreamingAnswer text={text} />, fresh);
    expect(root.innerHTML).toBe(fresh.innerHTML);
  });
});
