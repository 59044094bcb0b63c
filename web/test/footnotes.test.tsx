// @vitest-environment happy-dom
import { render } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/answer/markdown", async (importOriginal) => {
  const real = await importOriginal<typeof import("../src/answer/markdown")>();
  return { ...real, markdownHtml: vi.fn(real.markdownHtml) };
});

import { markdownHtml } from "../src/answer/markdown";
import { AnswerMarkdown, StreamingAnswer } from "../src/answer/AnswerMarkdown";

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

function show(text: string): HTMLElement {
  render(<StreamingAnswer text={text} />, root);
  return root;
}

// Every footnote call: its number, the id its definition has and its own id.
function calls(el: Element) {
  return [...el.querySelectorAll("a[data-footnote-ref]")].map((a) => ({
    n: a.textContent,
    to: (a.getAttribute("href") ?? "").replace(/^#a\d+-/, ""),
    id: (a.id ?? "").replace(/^a\d+-/, ""),
  }));
}

// The one list: each item's id, text and back-link targets.
function list(el: Element) {
  const sections = el.querySelectorAll("section[data-footnotes]");
  expect(sections.length).toBeLessThanOrEqual(1);
  return [...el.querySelectorAll("section[data-footnotes] li[id]")].map((li) => ({
    id: li.id.replace(/^a\d+-/, ""),
    text: (li.querySelector("p")?.childNodes[0]?.textContent ?? "").trim(),
    back: [...li.querySelectorAll("a[data-footnote-backref]")].map((a) => (a.getAttribute("href") ?? "").replace(/^#a\d+-/, "")),
  }));
}

function idsAreUnique(el: Element) {
  const ids = [...el.querySelectorAll("[id]")].map((e) => e.id);
  expect(new Set(ids).size).toBe(ids.length);
}

describe("footnotes of a streamed answer", () => {
  it.each<[string, string, Array<{ n: string; to: string; id: string }>, Array<{ id: string; text: string; back: string[] }>]>([
    [
      "two calls in two blocks",
      "First[^a].\n\nSecond[^b].\n\n[^a]: One.\n\n[^b]: Two.",
      [
        { n: "1", to: "fn-a", id: "fnref-a" },
        { n: "2", to: "fn-b", id: "fnref-b" },
      ],
      [
        { id: "fn-a", text: "One.", back: ["fnref-a"] },
        { id: "fn-b", text: "Two.", back: ["fnref-b"] },
      ],
    ],
    [
      "three notes numbered by first call, one called twice",
      "X[^b].\n\nY[^a] and again[^b].\n\n## Z[^c]\n\n[^a]: A.\n[^b]: B.\n[^c]: C.",
      [
        { n: "1", to: "fn-b", id: "fnref-b" },
        { n: "2", to: "fn-a", id: "fnref-a" },
        { n: "1", to: "fn-b", id: "fnref-b-2" },
        { n: "3", to: "fn-c", id: "fnref-c" },
      ],
      [
        { id: "fn-b", text: "B.", back: ["fnref-b", "fnref-b-2"] },
        { id: "fn-a", text: "A.", back: ["fnref-a"] },
        { id: "fn-c", text: "C.", back: ["fnref-c"] },
      ],
    ],
    [
      "a call inside code is text",
      "Use `x[^a]` here[^b].\n\n```\ny[^a]\n[^c]: not a definition\n```\n\n[^a]: A.\n\n[^b]: B.",
      [{ n: "1", to: "fn-b", id: "fnref-b" }],
      [{ id: "fn-b", text: "B.", back: ["fnref-b"] }],
    ],
    [
      "labels match whatever their case",
      "Claim[^Note].\n\n[^note]: The source.",
      [{ n: "1", to: "fn-note", id: "fnref-note" }],
      [{ id: "fn-note", text: "The source.", back: ["fnref-note"] }],
    ],
    [
      "a definition that calls another note",
      "A[^a].\n\n[^a]: See also[^b].\n[^b]: B.",
      [
        { n: "1", to: "fn-a", id: "fnref-a" },
        { n: "2", to: "fn-b", id: "fnref-b" },
      ],
      [
        { id: "fn-a", text: "See also", back: ["fnref-a"] },
        { id: "fn-b", text: "B.", back: ["fnref-b"] },
      ],
    ],
    ["a call without a definition stays text", "a[^1]\n\nb", [], []],
  ])("%s", (_, text, callsOut, listOut) => {
    const el = show(text);
    expect(calls(el)).toEqual(callsOut);
    expect(list(el)).toEqual(listOut);
    idsAreUnique(el);
    expect(el.textContent).not.toMatch(/\]: \.|\uFFFF/);
  });

  it("keeps the code text of a call inside code", () => {
    const el = show("Use `x[^a]`.\n\n[^a]: A.");
    expect(el.querySelector("code")?.textContent).toBe("x[^a]");
  });

  it("puts the list after the last block, once", () => {
    const el = show("A[^1].\n\n[^1]: One.\n\nMore text after the definition.");
    const last = el.querySelector(".md > .md-block:last-child");
    expect(last?.querySelector("section[data-footnotes]")).not.toBeNull();
    expect(el.querySelectorAll("#footnote-label, [id$='footnote-label']")).toHaveLength(1);
  });

  it("resolves reference links defined in another block", () => {
    const el = show('See [the docs][r] and [r].\n\nMore.\n\n[r]: https://example.com/docs "Docs"');
    const links = [...el.querySelectorAll("a")];
    expect(links.map((a) => a.getAttribute("href"))).toEqual(["https://example.com/docs", "https://example.com/docs"]);
    expect(links[0].getAttribute("target")).toBe("_blank");
    expect(el.textContent).not.toContain("[r]");
  });

  it("gives two answers on one page ids of their own", () => {
    const text = "A[^1].\n\n[^1]: One.";
    render(
      <div>
        <StreamingAnswer text={text} />
        <StreamingAnswer text={text} />
        <AnswerMarkdown text={text} />
      </div>,
      root,
    );
    idsAreUnique(root);
    for (const a of root.querySelectorAll("a[href^='#']")) {
      const target = root.querySelector(`[id="${(a.getAttribute("href") ?? "").slice(1)}"]`);
      expect(target?.closest(".md")).toBe(a.closest(".md"));
    }
  });

  it("numbers definitions that arrive last, parsing the citing blocks once", () => {
    const citing = Array.from({ length: 60 }, (_, i) => `Paragraph ${i} cites a source[^s${i % 3}].`).join("\n\n");
    const defs = "\n\n[^s0]: First source, a long line of text.\n[^s1]: Second source.\n[^s2]: Third source.";
    let text = citing;
    show(text);
    const perToken: number[] = [];
    for (const piece of defs.match(/[\s\S]{1,4}/g) ?? []) {
      text += piece;
      parsed.mockClear();
      show(text);
      perToken.push(parsed.mock.calls.length);
    }
    // The token that completes a definition's label parses again the 20 blocks that call it, once;
    // every other token parses the block being written and the list, no more.
    expect(perToken.filter((n) => n > 2)).toEqual([22, 22, 22]);
    const el = root;
    expect(calls(el).slice(0, 4).map((c) => c.n)).toEqual(["1", "2", "3", "1"]);
    expect(list(el).map((l) => [l.id, l.back.length])).toEqual([
      ["fn-s0", 20],
      ["fn-s1", 20],
      ["fn-s2", 20],
    ]);
    idsAreUnique(el);
  });

  it("does not parse citing blocks again while a definition grows", () => {
    let text = Array.from({ length: 10 }, (_, i) => `Cites[^n] ${i}.`).join("\n\n") + "\n\n[^n]: The";
    show(text);
    for (const word of [" source", " grows", " word", " by", " word."]) {
      text += word;
      parsed.mockClear();
      show(text);
      expect(parsed.mock.calls.length).toBeLessThanOrEqual(2);
    }
    expect(list(root)[0].text).toBe("The source grows word by word.");
  });
});

describe("AnswerMarkdown alone", () => {
  it("carries the class that styles it", () => {
    render(<AnswerMarkdown text="# Title" />, root);
    expect(root.firstElementChild?.className).toBe("md");
    render(<AnswerMarkdown text="# Title" class="overlay-prev" />, root);
    expect(root.firstElementChild?.className).toBe("md overlay-prev");
  });
});
