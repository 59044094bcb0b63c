// @vitest-environment happy-dom
import { micromark } from "micromark";
import { gfm, gfmHtml } from "micromark-extension-gfm";
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/answer/markdown", async (importOriginal) => {
  const real = await importOriginal<typeof import("../src/answer/markdown")>();
  return { ...real, markdownHtml: vi.fn(real.markdownHtml) };
});

import { answerHtml, KEPT_PREFIXES, keptPrefixes, markdownHtml, renderMarkdown } from "../src/answer/markdown";
import { AnswerMarkdown, HIDDEN_DRAW_MS, LONG_ROWS, ROWS_EVERY_MS, SLICE_CHARS, StreamingAnswer } from "../src/answer/AnswerMarkdown";
import { HOLD_MS } from "../src/answer/heap";
import { splitMarkdownBlocks } from "../src/answer/blocks";
import { MAX_BRACKET_DEPTH, MAX_LINE_CHARS } from "../src/answer/limits";
import { AnswerRenderer, answerViewHtml, type AnswerView } from "../src/answer/renderer";
import { AnswerText } from "../src/answer/text";
import { longParagraph, tokens } from "./fixtures/answers.mjs";
import { manualFrames } from "./support/frames";

// Every parse of a block goes through markdownHtml.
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
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("StreamingAnswer", () => {
  it("re-parses only the last block while the text grows", () => {
    const pieces = ["# Plan\n\n", "First para", "graph.\n\n", "```py\nx = 1\n\n", "y = 2\n```\n\n", "Done", "."];
    let text = "";
    const perUpdate: string[][] = [];
    for (const piece of pieces) {
      text += piece;
      parsed.mockClear();
      render(<StreamingAnswer text={text} />, root);
      perUpdate.push(parsed.mock.calls.map((c) => c[0]));
    }
    // Each update parses at most the one block whose text changed.
    for (const calls of perUpdate.slice(1)) expect(calls.length).toBeLessThanOrEqual(1);
    expect(perUpdate.at(-1)).toEqual(["Done."]);
    expect(perUpdate[4]).toEqual(["```py\nx = 1\n\ny = 2\n```"]);
    const blocks = root.querySelectorAll(".md > .md-block");
    expect(blocks).toHaveLength(4);
    expect(root.querySelector("h1")?.textContent).toBe("Plan");
    expect(root.querySelector("pre code")?.textContent).toBe("x = 1\n\ny = 2\n");
  });

  it("renders nothing for empty or blank text, and parses nothing when the text is unchanged", () => {
    render(<StreamingAnswer text="" />, root);
    expect(root.querySelectorAll(".md-block")).toHaveLength(0);
    render(<StreamingAnswer text={"\n \n"} />, root);
    expect(root.querySelectorAll(".md-block")).toHaveLength(0);
    render(<StreamingAnswer text="same" />, root);
    parsed.mockClear();
    render(<StreamingAnswer text="same" />, root);
    expect(parsed).not.toHaveBeenCalled();
  });
});

describe("AnswerMarkdown", () => {
  const html = (text: string) => {
    render(<AnswerMarkdown text={text} />, root);
    return root.querySelector(".md") as HTMLElement;
  };

  it("shows raw HTML as text", () => {
    const el = html('Hi <script>alert(1)</script> <img src=x onerror="alert(2)">');
    expect(el.querySelector("script")).toBeNull();
    expect(el.querySelector("img")).toBeNull();
    expect(el.textContent).toContain("<script>alert(1)</script>");
  });

  it("renders the GitHub extensions", () => {
    const el = html("| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~ ~one~\n\n- [x] done\n\nsee https://example.com\n\nNote[^1]\n\n[^1]: The note.");
    expect(el.querySelectorAll("table td")).toHaveLength(2);
    expect(el.querySelectorAll("del")).toHaveLength(2);
    expect(el.querySelector('input[type="checkbox"]')).not.toBeNull();
    expect(el.querySelector('a[href="https://example.com"]')).not.toBeNull();
    expect(el.querySelector("section[data-footnotes]")).not.toBeNull();
  });

  // Each answer rendered brings a prefix of its own: a long session once kept them all.
  it("keeps the footnote writers of the latest answers only, each writing its own prefix", () => {
    const note = "Note[^1]\n\n[^1]: The note.";
    for (let i = 0; i < 5 * KEPT_PREFIXES; i++) renderMarkdown(note, `s${i}-`);
    expect(keptPrefixes()).toBe(KEPT_PREFIXES);
    for (const prefix of ["s0-", `s${5 * KEPT_PREFIXES - 1}-`, "s0-"]) {
      expect(renderMarkdown(note, prefix)).toContain(`id="${prefix}fn-1"`);
      expect(keptPrefixes()).toBe(KEPT_PREFIXES);
    }
  });

  it.each([
    ["[a](javascript:alert(1))", ""],
    ["[a](JAVASCRIPT:alert(1))", ""],
    ["[a](data:text/html,x)", ""],
    ["[a](vbscript:x)", ""],
    ["[a](HTTPS://x.org)", "HTTPS://x.org"],
    ["[a](mailto:me@x.org)", "mailto:me@x.org"],
    ["[a](xmpp:me@x.org)", "xmpp:me@x.org"],
    ["[a](irc://x.org)", "irc://x.org"],
    ["[a](./relative)", "./relative"],
  ])("link %s keeps address %j", (md, href) => {
    expect(html(md).querySelector("a")?.getAttribute("href")).toBe(href);
  });

  it("applies the math rewrite and the sentence break before Markdown", () => {
    const el = html("Area is $\\pi r^2$.");
    expect(el.textContent).toBe("Area is π r^2.");
    const long = Array.from({ length: 30 }, (_, i) => `w${i}`);
    long[14] += ",";
    const br = html(long.join(" ") + ".");
    expect(br.querySelectorAll("br")).toHaveLength(1);
  });
});

describe("links", () => {
  const click = (a: Element) => {
    const ev = new MouseEvent("click", { bubbles: true, cancelable: true });
    a.dispatchEvent(ev);
    return ev.defaultPrevented;
  };

  it("sends outside links to a new window and keeps the page where it is", () => {
    render(<AnswerMarkdown text="[docs](https://example.com/x) and [rel](other.html) and [bad](javascript:x)" />, root);
    const [ext, rel, bad] = [...root.querySelectorAll("a")];
    expect(ext.getAttribute("target")).toBe("_blank");
    expect(ext.getAttribute("rel")).toBe("noopener noreferrer");
    expect(rel.getAttribute("target")).toBeNull();
    expect(click(rel)).toBe(true);
    expect(click(bad)).toBe(true);
  });

  it("scrolls to an in-page footnote instead of navigating", () => {
    render(<AnswerMarkdown text={"Claim[^n].\n\n[^n]: Source."} />, root);
    const ref = root.querySelector("a[data-footnote-ref]") as HTMLAnchorElement;
    const href = ref.getAttribute("href") ?? "";
    expect(href.startsWith("#")).toBe(true);
    const target = document.getElementById(decodeURIComponent(href.slice(1)));
    expect(target).not.toBeNull();
    const scrolled = vi.fn();
    (target as HTMLElement).scrollIntoView = scrolled;
    expect(click(ref)).toBe(true);
    expect(scrolled).toHaveBeenCalledOnce();
  });
});

describe("renderMarkdown", () => {
  it("keeps table cells and headings intact when long sentences are broken", () => {
    const cell = Array.from({ length: 14 }, (_, i) => `c${i}`).join(" ");
    const text = `| h |\n|---|\n| ${cell}, ${cell}. |`;
    expect(answerHtml(text)).toBe(renderMarkdown(text));
  });

  // Plain paragraphs skip the parser and text without an "@" skips the email autolink: both must
  // write what the full parser writes.
  it("writes what micromark with every GitHub extension writes", () => {
    const reference = (t: string) => micromark(t, { extensions: [gfm()], htmlExtensions: [gfmHtml({ clobberPrefix: "r-" })] }).replaceAll('"footnote-label"', '"r-footnote-label"');
    const fixed = [
      "Plain words, one line.",
      "Two lines\nof text",
      "Hard break  \nafter two spaces, none after one \nor after three   \nend",
      "Trailing spaces   ",
      'Quotes "like this" and it\'s',
      "é starts, \u00a0 inside and\n\u00a0at a line start",
      "\uFEFFByte order mark first",
      "Write to me@example.org or see www.example.org or https://example.org/x",
      "Mail me at a.b-c@d.e.",
      "Line\n1. item",
      "Line\n===",
      "Tab\tinside",
    ];
    const next = random(11);
    const pieces = ["a", "Word", " ", "  ", "\n", "1", ". ", "@", "x.org", "www.", "http://", "*", "_", "- ", "é", '"', "\u00a0", "#", "`", ",", "[", "]", "&amp;", "<", ">", "\\"];
    const generated = Array.from({ length: 1500 }, () =>
      Array.from({ length: 1 + Math.floor(next() * 14) }, () => pieces[Math.floor(next() * pieces.length)]).join(""),
    );
    for (const text of [...fixed, ...generated]) expect(renderMarkdown(text, "r-"), JSON.stringify(text)).toBe(reference(text));
  });
});

function show(text: string, streaming = false): HTMLElement {
  render(<StreamingAnswer text={text} streaming={streaming} />, root);
  return root;
}

// The page a whole render of `text` makes, drawn apart from the streamed one.
function wholeRender(text: string): string {
  const fresh = document.createElement("div");
  render(<StreamingAnswer text={text} />, fresh);
  const html = fresh.innerHTML;
  render(null, fresh);
  return html;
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

  it("numbers definitions that arrive last without parsing the citing blocks again", () => {
    const citing = Array.from({ length: 60 }, (_, i) => `Paragraph ${i} cites a source[^s${i % 3}].`).join("\n\n");
    const defs = "\n\n[^s0]: First source, a long line of text.\n[^s1]: Second source.\n[^s2]: Third source.";
    let text = citing;
    show(text, true);
    const perToken: number[] = [];
    for (const piece of defs.match(/[\s\S]{1,4}/g) ?? []) {
      text += piece;
      parsed.mockClear();
      show(text, true);
      perToken.push(parsed.mock.calls.length);
    }
    // The citing blocks were parsed as if their notes were defined: a definition that arrives only
    // numbers their calls. A token parses at most the definition being written and, the first, the
    // last paragraph, which no longer streams (the others of the block keep theirs, and the block
    // draws nothing in place).
    expect(Math.max(...perToken)).toBeLessThanOrEqual(2);
    // Every call is numbered on the page, in the first blocks as in the last ones.
    const numbers = Array.from({ length: 60 }, (_, i) => String((i % 3) + 1));
    expect(calls(root).map((c) => c.n)).toEqual(numbers);
    show(text);
    const el = root;
    expect(calls(el).map((c) => c.n)).toEqual(numbers);
    expect(list(el).map((l) => [l.id, l.back.length])).toEqual([
      ["fn-s0", 20],
      ["fn-s1", 20],
      ["fn-s2", 20],
    ]);
    idsAreUnique(el);
    // Sixty blocks drawn again per token: it counts parses and never measures time.
  });

  it("does not parse citing blocks again while a definition grows", () => {
    let text = Array.from({ length: 10 }, (_, i) => `Cites[^n] ${i}.`).join("\n\n") + "\n\n[^n]: The";
    show(text, true);
    for (const word of [" source", " grows", " word", " by", " word."]) {
      text += word;
      parsed.mockClear();
      show(text, true);
      expect(parsed.mock.calls.length).toBeLessThanOrEqual(1);
    }
    show(text);
    expect(list(root)[0].text).toBe("The source grows word by word.");
  });

  it("grows a definition being written in its item's tail, and ends as a whole parse", () => {
    const defs = "[^a]: Sources: the *first* run, then `the second`. The replay at ten times the rate, so it.\n[^b]: Also [a link](https://example.com) and the end.";
    let text = "One[^a] and two[^b].\n\n";
    show(text, true);
    const mirror = new AnswerRenderer("x-");
    mirror.update(text, true);
    let tailed = 0;
    let kept = 0;
    for (const piece of defs.match(/[\s\S]{1,3}/g) ?? []) {
      const before = root.querySelector("section li p")?.firstChild;
      text += piece;
      show(text, true);
      const view = mirror.update(text, true);
      const items = [...root.querySelectorAll("section li")];
      // What the page holds is the view's html, the tail as its bare text.
      expect(items.map((li) => unprefixed(tailAsText(li)))).toEqual(view.footnotes.map((f) => unprefixed(serialized(f.html))));
      if (view.footnotes[0]?.tail) {
        tailed++;
        if (root.querySelector("section li p")?.firstChild === before) kept++;
      }
    }
    // Most tokens only add to the tail; the parsed part is put in again at sentence ends.
    expect(tailed).toBeGreaterThan(10);
    expect(kept).toBeGreaterThan(tailed * 0.7);
    show(text);
    expect(root.querySelector(".md-tail")).toBeNull();
    expect(unprefixed(root.innerHTML)).toBe(unprefixed(wholeRender(text)));
  });
});

describe("calls whose notes are defined later", () => {
  // Blocks that no longer stream are parsed as if the notes they call were defined, and a call of
  // a note not defined yet is put back as its text: at every length the answer must read as one
  // parse of it reads, and once a note is defined its calls must be numbered links.
  it.each([
    ["plain calls", "A claim[^1].\n\nAnother[^2] and[^1] again.\n\nNo call here.", "[^1]: One.\n[^2]: Two."],
    ["adjacent calls, the second defined first", "Both[^a][^b].\n\nThen[^b][^a].", "[^b]: Bee.\n\n[^a]: Ay."],
    ["emphasis around calls", "*stressed[^a]* and **bold [^b]** and _under[^a]_.", "[^a]: A.\n[^b]: B."],
    ["brackets after a call", "See[^a](not a link) and[^a][x] here.\n\n[x]: https://example.com", "[^a]: A."],
    ["a call inside code and outside", "Use `x[^a]` and[^a].", "[^a]: A."],
    ["math next to a call", "Costs $O(n)$[^a] per step, and \\(x\\)[^b].", "[^a]: A.\n[^b]: B."],
    ["a note never defined", "Dangling[^zz] call and a real one[^a].", "[^a]: A."],
    ["labels in other case", "Case[^Note] and[^NOTE].", "[^note]: N."],
    ["an image-like call", "Look ![^a] here[^a].", "[^a]: A."],
    ["a heading and a list", "## Title[^a]\n\n- item[^b]\n- other[^a]\n\n> quoted[^b]", "[^a]: A.\n[^b]: B."],
    ["an escaped bracket", "Not \\[^a] a call but[^a] is.", "[^a]: A."],
    ["a call followed by a link destination", "Read[^a](https://example.com) and[^b]() now.", "[^b]: B.\n\n[^a]: A."],
  ])("%s", (_, citing, defs) => {
    const text = `${citing}\n\n${defs}`;
    // Blocks drawn apart lose the line breaks between them.
    const same = (html: string) => html.replace(/>\n+</g, "><").trimEnd();
    for (const streaming of [false, true]) {
      const r = new AnswerRenderer("t-");
      for (let at = 1; at <= text.length; at += 1 + (at % 3)) {
        const part = text.slice(0, at);
        const view = r.update(part, streaming);
        if (!streaming) expect(same(answerViewHtml(view)), JSON.stringify(part)).toBe(same(answerHtml(part, "t-")));
      }
      expect(same(answerViewHtml(r.update(text))), JSON.stringify(text)).toBe(same(answerHtml(text, "t-")));
    }
  });

  it("reads as one parse at every length for generated answers", () => {
    const same = (html: string) => html.replace(/>\n+</g, "><").trimEnd();
    const pieces = ["[^a]", "[^b]", "[^B]", "[^x_y]", " word", "Text", "*", "**", "_", "`", "$", "(", ")", "[", "]", "!", "\\", ".", ", ", "<b>", "&", "~~", "\n", "\n\n", "# ", "www.x.org"];
    const next = random(7);
    for (let run = 0; run < 40; run++) {
      let citing = "";
      for (let i = 0; i < 24; i++) citing += pieces[Math.floor(next() * pieces.length)];
      const text = `${citing}\n\n[^b]: Bee.\n\n[^a]: Ay.`;
      const r = new AnswerRenderer("t-");
      for (let at = 1; at <= text.length; at += 1 + Math.floor(next() * 4)) {
        const part = text.slice(0, at);
        expect(same(answerViewHtml(r.update(part))), JSON.stringify(part)).toBe(same(answerHtml(part, "t-")));
      }
    }
  });
});

describe("a note's words and sentences being written", () => {
  // Redraws are counted from `from` on: markup in a first sentence is parsed as it comes, and the
  // item drawn whole per token until the sentence ends.
  it.each([
    ["sentences with markup", "[^a]: First the *setup*, then `run`. Second sentence here! A third one, with [a link](https://example.com). And the end", "Second"],
    ["a long first word", "[^a]: Measurements, taken on the staging cluster. Then more", "[^a]: M"],
  ])("%s go in before its tail, its back-links staying the elements they were", (_, def, from) => {
    let text = "One[^a], two[^a] and three[^a].\n\n";
    show(text, true);
    const mirror = new AnswerRenderer("x-");
    mirror.update(text, true);
    let back: Element | null = null;
    let redrawn = 0;
    for (const piece of def.match(/[\s\S]{1,2}/g) ?? []) {
      text += piece;
      show(text, true);
      const view = mirror.update(text, true);
      const item = root.querySelector("section li");
      if (!item || !text.includes(from)) continue;
      const first = item.querySelector("a[data-footnote-backref]");
      if (back && first !== back) redrawn++;
      back = first;
      if (!view.footnotes[0]?.tail) continue;
      expect(unprefixed(tailAsText(item)), JSON.stringify(text)).toBe(unprefixed(serialized(view.footnotes[0].html)));
      expect(item.querySelectorAll("a[data-footnote-backref]")).toHaveLength(3);
    }
    // The item is drawn whole once its first word comes; later words and sentences keep its links.
    expect(redrawn).toBeLessThanOrEqual(1);
    show(text);
    expect(root.querySelector(".md-tail")).toBeNull();
    expect(unprefixed(root.innerHTML)).toBe(unprefixed(wholeRender(text)));
  });
});

describe("a footnote's first sentence being written", () => {
  // Same text and markup as a whole parse; the tail may keep white space the parser trims.
  const squeezed = (html: string) => unprefixed(html).replace(/\s+/g, " ");

  it.each([
    ["plain text grows in the tail", "[^a]: Source one, measured on the staging cluster at ten times the rate", true],
    ["markup is parsed as it comes", "[^a]: Source *one*, see `x` and https://example.com or a@b.io at [the](#) rate", false],
  ])("%s and looks as a whole parse does", (_, def, plain) => {
    let text = "One[^a].\n\n";
    show(text, true);
    let kept = 0;
    let steps = 0;
    const whole = document.createElement("div");
    for (const piece of def.match(/[\s\S]{1,3}/g) ?? []) {
      const before = root.querySelector("section li p")?.firstChild;
      text += piece;
      show(text, true);
      render(<StreamingAnswer text={text} />, whole);
      const item = root.querySelector("section li");
      if (!item) continue;
      expect(squeezed(tailAsText(item)), JSON.stringify(text)).toBe(squeezed(whole.querySelector("section li")?.innerHTML ?? ""));
      steps++;
      if (before && root.querySelector("section li p")?.firstChild === before) kept++;
    }
    render(null, whole);
    // Drawn whole only while the label and the first word are written, then once cut after it.
    if (plain) expect(steps - kept).toBeLessThanOrEqual(4);
    show(text);
    expect(root.querySelector(".md-tail")).toBeNull();
  });
});

describe("AnswerMarkdown alone", () => {
  it("carries the class that styles it", () => {
    render(<AnswerMarkdown text="# Title" />, root);
    expect(root.firstElementChild?.className).toBe("md md-whole");
    render(<AnswerMarkdown text="# Title" class="overlay-prev" />, root);
    expect(root.firstElementChild?.className).toBe("md md-whole overlay-prev");
  });
});

// What an update draws: each block's html and the notes.
function htmlOf(view: AnswerView) {
  return { blocks: view.blocks.map((b) => b.html), footnotes: view.footnotes };
}

// A streamed view against a whole parse of `text`: a growing paragraph's parsed part against a
// whole parse of the text it covers (its newest text shows unparsed until it settles).
function expectWholeParse(view: AnswerView, text: string) {
  const fresh = new AnswerRenderer("t-").update(text);
  const blocks = splitMarkdownBlocks(text);
  expect(view.footnotes, JSON.stringify(text)).toEqual(fresh.footnotes);
  expect(view.blocks).toHaveLength(fresh.blocks.length);
  view.blocks.forEach((b, i) => {
    // A table shows the row being written once its line ends.
    if (b.rows && !b.rows.list && i === blocks.length - 1 && text.endsWith(blocks[i]) && b.html !== fresh.blocks[i].html) {
      const complete = blocks[i].slice(0, blocks[i].lastIndexOf("\n"));
      return expect(b.html, JSON.stringify(text)).toBe(new AnswerRenderer("t-").update(complete).blocks[0].html);
    }
    if (!b.prose) return expect(b.html, JSON.stringify(text)).toBe(fresh.blocks[i].html);
    const settled = blocks[i].slice(0, b.prose.settled);
    const parsed = b.prose.head + b.prose.pieces.join("") + b.prose.foot;
    expect(parsed, JSON.stringify(settled)).toBe(new AnswerRenderer("t-").update(settled).blocks[0].html);
    expect(blocks[i].slice(b.prose.settled)).toBe(b.prose.tail);
  });
}

function random(seed: number) {
  return () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
}

// `runs` texts of `count` random pieces after `start(run)`, each streamed in random cuts of up to
// `step` characters, every cut drawn as a whole parse would draw it.
function streamedAsParsed(seed: number, runs: number, start: (run: number) => string, pieces: readonly string[], count: number, step: number) {
  const next = random(seed);
  for (let run = 0; run < runs; run++) {
    let text = start(run);
    for (let i = 0; i < count; i++) text += pieces[Math.floor(next() * pieces.length)];
    const streaming = new AnswerRenderer("t-");
    for (let at = 0; at < text.length; ) {
      at += 1 + Math.floor(next() * step);
      const part = text.slice(0, at);
      expectWholeParse(streaming.update(part, true), part);
    }
  }
}

const PIECES = [
  "x = 1", "y", " = f(x)", "\n", " # note", "n += 1", "print(n)", "\n", "    ", "if n:", "\n", "x = 1", "\n", "\n", "    ", "def f(a, b):", "return a", "{", "}", " $5 ", "$x^2$", "\\alpha", "\\", "`", "``", "```", "~~~",
  "~", ",", ", ", ".", " word", " and", "<b>", "&amp;", '"', "[^a]", "[r]", "|", "\t", "$$", "\\[", "\\]",
  "\\frac", "_{", "^{", "√", "\\sqrt ", "\\text", "\\{", "\\(", "\\)", " {\n",
];

describe("a code block being written", () => {
  it("renders exactly as parsing the whole text again would, token by token", () => {
    streamedAsParsed(11, 24, (run) => `${["```python", "```", "~~~ js", "````"][run % 4]}\n`, PIECES, 60, 6);
  });

  it("appends to the block without parsing it; a token changes only the line being written", () => {
    const lines = Array.from({ length: 100 }, (_, i) => `    total += values[${i}] * ${i}  # keep a running sum, {"step": ${i}}`);
    let text = "Intro.\n\n```python\n";
    show(text, true);
    parsed.mockClear();
    const code = () => root.querySelector("pre > code") as HTMLElement;
    const done = () => [...code().querySelectorAll(".md-code-lines")].map((g) => g.textContent).join("");
    for (const line of lines) {
      const before = done();
      for (const token of line.match(/[\s\S]{1,5}/g) ?? []) {
        text += token;
        show(text, true);
        // The complete lines stay as they were; the line being written is drawn after them.
        expect(done()).toBe(before);
        expect(code().lastChild?.textContent).toBe(text.slice(text.lastIndexOf("\n") + 1) + "\n");
      }
      text += "\n";
      show(text, true);
      expect(done()).toBe(before + line + "\n");
    }
    expect(parsed).not.toHaveBeenCalled();
    expect(code().className).toBe("language-python");
    expect(code().textContent).toBe(lines.join("\n") + "\n");

    // The closing fence adds nothing to draw: the block ends as it is, without a parse.
    const groups = [...code().querySelectorAll(".md-code-lines")];
    text += "```\n\nDone.";
    parsed.mockClear();
    show(text);
    expect(code().textContent).toBe(lines.join("\n") + "\n");
    expect([...code().querySelectorAll(".md-code-lines")]).toEqual(groups);
    expect(parsed.mock.calls.map(([doc]) => doc)).toEqual(["Done."]);
    expect(root.querySelector(".md-block:last-child")?.textContent).toBe("Done.");
  });

  it("parses again once a complete line leaves open what a later line could close", () => {
    let text = "```\nplain line\n";
    show(text, true);
    for (const [piece, parses] of [
      ["more", 0],
      [" $x$ {a} \\(b\\) \\frac{1}", 0],
      ["\n", 1],
      ["{2} x", 1],
      ["\n``", 1],
      ["`", 1],
    ] as const) {
      text += piece;
      parsed.mockClear();
      show(text, true);
      expect(parsed.mock.calls.length, piece).toBe(parses);
      const whole = document.createElement("div");
      whole.innerHTML = wholeRender(text);
      expect(root.querySelector("pre code")?.textContent, piece).toBe(whole.querySelector("pre code")?.textContent);
    }
    // The last piece closed the fence: its text is code now, left as typed.
    expect(root.querySelector("pre code")?.textContent).toBe("plain line\nmore $x$ {a} \\(b\\) \\frac{1}\n{2} x\n");
  });
});

describe("a long block that ends", () => {
  // The frame in which the block's last line ends and the next block begins (as a window draws
  // several tokens at once) reads what that frame adds: the block is not parsed again whole.
  it.each<[string, string, string]>([
    ["a table", "| # | key |\n|---|---|\n", Array.from({ length: 200 }, (_, r) => `| ${r} | \`key_${r}\` **ok** |`).join("\n")],
    ["a code block", "```python\n", Array.from({ length: 200 }, (_, r) => `total += values[${r}]`).join("\n") + "\n```"],
    ["a list", "", Array.from({ length: 200 }, (_, r) => `${r + 1}. **Step ${r}** keeps \`k_${r}\``).join("\n")],
    [
      "a loose list holding code",
      "",
      Array.from({ length: 60 }, (_, r) => {
        const pad = " ".repeat(String(r + 1).length + 2);
        return `${r + 1}. Step ${r}\n\n${pad}\`\`\`\n${pad}x = ${r}\n${pad}\`\`\``;
      }).join("\n\n"),
    ],
  ])("%s: its end and the next block cost what they add, and draw a whole parse", (_, head, body) => {
    const frames = manualFrames();
    const answer = new AnswerText();
    act(() => render(<StreamingAnswer text={answer} streaming />, root));
    const full = head + body;
    for (let at = 0; at < full.length - 20; at += 20) {
      answer.append(full.slice(at, Math.min(at + 20, full.length - 20)));
      act(() => void frames.run());
    }
    const block = root.querySelector(".md-block:last-child")?.firstElementChild;
    parsed.mockClear();
    answer.append(full.slice(-20) + "\n\nThe next paragraph.");
    act(() => void frames.run());
    const read = parsed.mock.calls.reduce((n, [doc]) => n + doc.length, 0);
    expect(read, JSON.stringify(parsed.mock.calls.map(([doc]) => doc.slice(0, 60)))).toBeLessThan(400);
    // Drawn in place: the block's element is the one it was drawn in.
    expect(root.querySelector(".md-block")?.firstElementChild === block || root.querySelectorAll(".md-block")[0].contains(block ?? null)).toBe(true);
    act(() => render(<StreamingAnswer text={answer} />, root));
    // Rows held back meanwhile (see LONG_ROWS) may come to more than a slice: drawn in the next frames.
    for (let n = 0; frames.pending > 0 && n < 100; n++) act(() => void frames.run());
    const unwrap = (html: string) => html.replace(/<span class="md-code-lines">([^<]*)<\/span>/g, "$1").replace(/\ba\d+-/g, "a-");
    expect(unwrap(root.innerHTML) === unwrap(wholeRender(full + "\n\nThe next paragraph.")), "a whole render").toBe(true);
  });
});

// A 450-row table as the answer cache hands it back: the whole text in one token, and the end at
// once.
const CACHED_TABLE =
  "Results:\n\n| # | key | time | status |\n|---|---|---:|---|\n" +
  Array.from({ length: 450 }, (_, r) => `| ${r} | \`key_${r}\` | ${(r * 37) % 1000} ms | ${r % 5 ? "**ok**" : "$O(n \\log n)$"} |`).join("\n") +
  "\n\nThat covers every key.";

describe("an answer handed over whole", () => {
  it.each([
    [
      "from the answer cache: one token, then its end",
      (answer: AnswerText) => {
        act(() => render(<StreamingAnswer text={answer} streaming />, root));
        answer.append(CACHED_TABLE);
        act(() => render(<StreamingAnswer text={answer} />, root));
      },
    ],
    ["shown again from the history", () => act(() => render(<StreamingAnswer text={new AnswerText(CACHED_TABLE)} />, root))],
  ])("%s is drawn in slices over several frames, and its end is the whole parse", (_n, hand) => {
    const frames = manualFrames();
    hand(new AnswerText());
    const rows = () => root.querySelectorAll("tbody tr").length;
    const drawn = [rows()];
    const read: number[] = [];
    for (let n = 0; frames.pending > 0 && n < 100; n++) {
      parsed.mockClear();
      act(() => void frames.run());
      drawn.push(rows());
      read.push(parsed.mock.calls.reduce((sum, [doc]) => sum + doc.length, 0));
    }
    expect(drawn.length, String(drawn)).toBeGreaterThanOrEqual(CACHED_TABLE.length / SLICE_CHARS);
    expect(drawn[0]).toBeGreaterThan(0);
    expect(drawn[0]).toBeLessThan(450);
    expect(drawn.every((n, k) => k === 0 || n >= drawn[k - 1]), String(drawn)).toBe(true);
    // No frame but the end's reads the whole text.
    expect(Math.max(...read.slice(0, -1)), String(read)).toBeLessThan(CACHED_TABLE.length / 2);
    expect(unprefixed(root.innerHTML)).toBe(unprefixed(wholeRender(CACHED_TABLE)));
  });
});

const CELLS = [
  "1", " a ", "b", " | ", "|", "\n| ", "\n|", "x y", "$5", "`c`", "\\", ",", ".", " and more.", ":", "**b**", "[l](http://x.org)", "\n",
  "`c", "$x$", "{", "}", "_{", "\\frac{", "\\(", "\\)", "$$", "\\[", "\\]", "```", "~~~",
];

describe("a table being written", () => {
  it("renders exactly as parsing the whole text again would, token by token", () => {
    streamedAsParsed(5, 24, () => "| h | i | j |\n|---|:-:|--:|\n| ", CELLS, 50, 5);
  });

  // Cells as models write them: the math rewrite and code protection read them.
  it.each<[string, (r: number) => string, (r: number) => string]>([
    ["plain", (r) => `item-${r}`, (r) => `item-${r}`],
    ["code, bold and math", (r) => `\`k_${r}\` **ok** $O(n \\log n)$`, (r) => `k_${r} ok O(n log n)`],
    ["braces and escapes", (r) => `x_{${r}} \\{a\\} \\(y\\)`, (r) => `x_${r} {a} y`],
  ])("%s cells: parses only the rows from the last one on and replaces only those", (_, cell, shown) => {
    let text = "| # | name |\n|---|---|\n";
    show(text, true);
    let first: Element | null = null;
    for (let r = 0; r < 40; r++) {
      if (r === 1) first = root.querySelector("table");
      const row = `| ${r} | ${cell(r)} |`;
      // The row being written stays one element from its first token on, its cells too once it
      // has them all: a row added or taken away makes the engine rebuild the table's whole
      // accessibility tree.
      let written: Element | null = null;
      let cells: Element[] = [];
      for (const token of [...(row.match(/[\s\S]{1,6}/g) ?? []), "\n"]) {
        text += token;
        parsed.mockClear();
        show(text, true);
        for (const [doc] of parsed.mock.calls) expect(doc.split("\n").length).toBeLessThanOrEqual(4);
        const last = root.querySelector("tbody")?.lastElementChild ?? null;
        if (written) expect(last).toBe(written);
        written = last;
        if (cells.length === 2) expect([...(last?.children ?? [])]).toEqual(cells);
        if (last?.children.length === 2) cells = [...last.children];
      }
    }
    expect(root.querySelector("table")).toBe(first);
    const rows = [...root.querySelectorAll("tbody tr")].map((tr) => [...tr.children].map((td) => td.textContent));
    expect(rows).toEqual(Array.from({ length: 40 }, (_, r) => [String(r), shown(r)]));
    expect(root.innerHTML).toBe(wholeRender(text));
  });
});

const ITEMS = [
  "\n- ", "\n- ", "\n1. ", "\n2) ", "\n* ", "\n  - ", "\n    - ", "\n   ", " word", " and more", ".", ", ", "**b**", "*", "`c`", "`",
  "$x$", "$", "{", "}", "_{", "\\(", "\\)", "\\[", "$$", "[l](http://x.org)", "[", "\nlazy line", "\n# h", "\n---", "\n- - -",
  "\n```", "\n> q", "\n|a|b|", "\n", "-", "10.", " [ ] task", "\\",
];

describe("a list being written", () => {
  it("renders exactly as parsing the whole text again would, token by token", () => {
    streamedAsParsed(3, 30, (run) => ["- ", "1. ", "* ", "3) "][run % 4], ITEMS, 60, 6);
  });

  it("parses only the item being written and those that end; earlier items stay the elements they were", () => {
    const item = (i: number) => `${i + 1}. **Step ${i}**: keep \`k_${i}\` in $O(1)$, then\n    - check ${i}\n    - done`;
    let text = "";
    show("", true);
    let first: Element[] = [];
    for (let i = 0; i < 40; i++) {
      for (const token of `${i > 0 ? "\n" : ""}${item(i)}`.match(/[\s\S]{1,7}/g) ?? []) {
        text += token;
        parsed.mockClear();
        show(text, true);
        for (const [doc] of parsed.mock.calls) expect(doc.split("\n").length, JSON.stringify(doc)).toBeLessThanOrEqual(3);
      }
      if (i === 2) first = [...root.querySelectorAll("ol > li")].slice(0, 2);
      // What the page holds is what a whole render draws.
      expect(root.innerHTML === wholeRender(text), `after item ${i}`).toBe(true);
    }
    const kept = [...root.querySelectorAll("ol > li")].slice(0, 2);
    expect(kept[0] === first[0] && kept[1] === first[1], "the first items are the elements they were").toBe(true);
    expect(root.querySelectorAll("ol > li")).toHaveLength(40);
    show(text);
    expect(root.innerHTML).toBe(wholeRender(text));
  });
});

const PROSE = [
  "Word", " word", " and more", ". ", "! ", "? ", ", ", ".", "\n", "\n- ", "\n1. ", "\n2) ", "\n> ", "\n## ", "\n    ",
  "**", "*", "_", "__", "~~", "~", "`", "``", "[", "](http://x.org)", "]", "(", ")", "![", "<b>", "</b>", "<", ">",
  "$", "$$", "$x^2$", "\\(", "\\)", "\\[", "\\]", "\\", "&amp;", " www.x.org", " $5", "\\frac{1}{2}", "\t", "  \n",
  "\n===", "\n---", "|", " a | b", "\n|---|", "[^n]", "[r]", " snake_case", "e.g. ", "Dr. ", "\n* ", "\\\n",
  " long words, many of them, in one sentence that goes on, and on, past twenty-six words, until the break comes, at last.",
];

describe("a paragraph being written", () => {
  it("parses each settled piece as the whole text up to it would, and the end as a whole parse", () => {
    const next = random(7);
    for (let run = 0; run < 40; run++) {
      let text = run % 3 === 0 ? "- " : run % 3 === 1 ? "> " : "";
      for (let i = 0; i < 80; i++) text += PROSE[Math.floor(next() * PROSE.length)];
      const streaming = new AnswerRenderer("t-");
      let at = 0;
      while (at < text.length) {
        at += 1 + Math.floor(next() * 8);
        const part = text.slice(0, at);
        expectWholeParse(streaming.update(part, true), part);
      }
      expect(htmlOf(streaming.update(text)), JSON.stringify(text)).toEqual(htmlOf(new AnswerRenderer("t-").update(text)));
    }
  });
});

describe("a block without a sentence or line end", () => {
  it.each([
    ["emphasis marks", "*a".repeat(600)],
    ["escaped brackets", "\\[".repeat(600)],
    ["code marks and links", "`c`[l](u)".repeat(150)],
    ["one word", "x".repeat(3000)],
  ])("%s: shows its text past a short start without parsing it per token, and ends as a whole parse", (_, text) => {
    let so = "";
    show("", true);
    for (const token of tokens(text, 20)) {
      so += token;
      parsed.mockClear();
      show(so, true);
      if (so.length > 560) {
        expect(parsed).not.toHaveBeenCalled();
        expect(root.textContent === so, "the text so far is shown").toBe(true);
      }
    }
    show(so);
    expect(root.innerHTML === wholeRender(so), "the end is a whole render").toBe(true);
  });
});

// Html as the document writes it back.
function serialized(html: string): string {
  const el = document.createElement("div");
  el.innerHTML = html;
  return el.innerHTML;
}

// Html without the ids' prefixes, which differ per answer.
function unprefixed(html: string): string {
  return html.replace(/\b(?:a\d+|x)-(?=fn|footnote)/g, "");
}

// The html of `el` with a streaming paragraph's tail element as what it holds.
function tailAsText(el: Element): string {
  const copy = el.cloneNode(true) as Element;
  for (const tail of copy.querySelectorAll(".md-tail")) tail.replaceWith(...tail.childNodes);
  for (const run of copy.querySelectorAll(".md-run")) run.replaceWith(...run.childNodes);
  copy.normalize();
  return copy.innerHTML;
}

describe("a long paragraph streamed", () => {
  it("parses about what the tokens add, draws what the view holds, and ends as a whole parse", () => {
    const text = longParagraph(32 * 1024);
    let so = "";
    show("", true);
    // The same updates as the page's renderer gets, for the view it draws.
    const mirror = new AnswerRenderer("x-");
    let chars = 0;
    let most = 0;
    tokens(text, 20).forEach((token, i) => {
      so += token;
      parsed.mockClear();
      show(so, true);
      const frame = parsed.mock.calls.reduce((n, [doc]) => n + doc.length, 0);
      chars += frame;
      most = Math.max(most, frame);
      const view = mirror.update(so, true);
      // What the page holds is the view's html: parsed pieces, then the tail as text.
      if (i % 25 === 0) expect(tailAsText(root.querySelector(".md-block") as Element)).toBe(serialized(view.blocks[0].html));
    });
    expect(chars).toBeLessThan(3 * text.length);
    // The frame where the line reaches its cap keeps its pieces; only the end parses up to the cut.
    expect(so.length).toBeGreaterThan(MAX_LINE_CHARS);
    expect(most).toBeLessThan(MAX_LINE_CHARS / 2);
    show(so);
    expect(root.innerHTML).toBe(wholeRender(so));
  });
});

describe("a long table written fast", () => {
  const FRAME_MS = 16;
  const row = (r: number) => `| ${r} | \`k_${r}\` | **ok** |\n`;
  const head = "| # | key | status |\n|---|---|---|\n";
  // Each answer's drawn rows after each frame, and the wall-clock time within ROWS_EVERY_MS at
  // which each new count was first seen.
  function stream(turns: number[], rowsAt: (r: number) => number, rows: number) {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    const frames = manualFrames();
    const roots = turns.map(() => document.body.appendChild(document.createElement("div")));
    const answer = new AnswerText(head);
    roots.forEach((r, k) => act(() => render(<StreamingAnswer text={answer} streaming rowsTurn={turns[k]} />, r)));
    const drawn = () => roots.map((r) => r.querySelectorAll("tbody tr").length);
    const seen: Array<Array<{ rows: number; phase: number; written: number }>> = turns.map(() => []);
    let written = 0;
    for (let t = 0; written < rows || frames.pending > 0 || vi.getTimerCount() > 0; t += FRAME_MS) {
      while (written < rows && rowsAt(written) <= t) answer.append(row(written++));
      act(() => {
        vi.advanceTimersByTime(FRAME_MS);
        frames.run();
      });
      drawn().forEach((n, k) => {
        const last = seen[k].at(-1);
        if (!last || last.rows !== n) seen[k].push({ rows: n, phase: (performance.timeOrigin + performance.now()) % ROWS_EVERY_MS, written });
      });
      if (t > 60_000) throw new Error("no end");
    }
    return { roots, seen, answer, drawn };
  }

  afterEach(() => {
    vi.useRealTimers();
  });

  it("gets rows added at most once in the period past the first rows, every row by the end; slower rows as they come", () => {
    const rows = LONG_ROWS + 60;
    // A row a frame.
    const fast = stream([0], (r) => r * FRAME_MS, rows);
    const counts = fast.seen[0];
    const held = counts.filter((c) => c.rows >= LONG_ROWS);
    expect(held.length).toBeGreaterThan(3);
    // Each draw past the first rows comes at least half a period after the one before, and
    // holds every row written by then. (The last one may add a single row: the writing ended.)
    held.slice(1).forEach((c, k) => {
      if (c.rows < rows) expect(c.rows - held[k].rows).toBeGreaterThan(1);
      expect(c.rows).toBe(c.written);
    });
    expect(held.length).toBeLessThan((60 * FRAME_MS) / (ROWS_EVERY_MS / 2) + 2);
    // The first rows went in a frame at a time.
    expect(counts.filter((c) => c.rows < LONG_ROWS).map((c) => c.rows)).toEqual(Array.from({ length: LONG_ROWS - 1 }, (_, r) => r + 1));
    expect(fast.drawn()).toEqual([rows]);
    // The end is drawn at once.
    fast.answer.append(row(rows));
    act(() => render(<StreamingAnswer text={fast.answer} />, fast.roots[0]));
    expect(fast.drawn()).toEqual([rows + 1]);
    fast.roots.forEach((r) => {
      act(() => render(null, r));
      r.remove();
    });
    vi.useRealTimers();

    // A row every 1.5 periods: each one is drawn in the frame after it came.
    const slow = stream([0], (r) => r * ROWS_EVERY_MS * 1.5, rows);
    expect(slow.seen[0].map((c) => c.rows)).toEqual(Array.from({ length: rows }, (_, r) => r + 1));
    slow.roots.forEach((r) => {
      act(() => render(null, r));
      r.remove();
    });
  });

  it("is drawn by two windows in turns, half a period apart", () => {
    const { roots, seen } = stream([0, ROWS_EVERY_MS / 2], (r) => r * FRAME_MS, LONG_ROWS + 60);
    const phases = seen.map((s) => s.filter((c) => c.rows >= LONG_ROWS).map((c) => c.phase));
    expect(Math.min(...phases.map((p) => p.length))).toBeGreaterThan(3);
    // Seen in the first frame after the turn.
    for (const p of phases[0]) expect(p < FRAME_MS || p > ROWS_EVERY_MS - 1).toBe(true);
    for (const p of phases[1]) expect(p >= ROWS_EVERY_MS / 2 && p < ROWS_EVERY_MS / 2 + FRAME_MS).toBe(true);
    roots.forEach((r) => {
      act(() => render(null, r));
      r.remove();
    });
  });
});

describe("an answer in a hidden window", () => {
  // A hidden window draws no frames: `manualFrames` that are never run.
  let shownState: DocumentVisibilityState = "visible";
  const turn = (state: DocumentVisibilityState) => {
    shownState = state;
    document.dispatchEvent(new Event("visibilitychange"));
  };
  beforeEach(() => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => shownState });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  });
  afterEach(() => {
    delete (document as unknown as { visibilityState?: unknown }).visibilityState;
    shownState = "visible";
    vi.useRealTimers();
  });

  it("is followed on a timer as it is written, so its end reads only what came last", () => {
    const frames = manualFrames();
    turn("hidden");
    const head = "| # | key | status |\n|---|---|---|\n";
    const answer = new AnswerText(head);
    act(() => render(<StreamingAnswer text={answer} streaming />, root));
    let text = head;
    for (let r = 0; r < LONG_ROWS * 4; r++) {
      const row = `| ${r} | \`k_${r}\` | **ok** |\n`;
      answer.append(row);
      text += row;
      act(() => void vi.advanceTimersByTime(16));
    }
    act(() => void vi.advanceTimersByTime(ROWS_EVERY_MS + HIDDEN_DRAW_MS * 2));
    expect(root.querySelectorAll("tbody tr").length).toBe(LONG_ROWS * 4);
    expect(frames.pending).toBe(0);
    parsed.mockClear();
    answer.append("\nThat is all.");
    act(() => render(<StreamingAnswer text={answer} />, root));
    const read = parsed.mock.calls.reduce((n, [doc]) => n + doc.length, 0);
    expect(read).toBeLessThan(400);
    expect(unprefixed(root.innerHTML)).toBe(unprefixed(wholeRender(text + "\nThat is all.")));
  });

  it("has a frame asked for before it was hidden drawn on the timer, and frames again once shown", () => {
    const frames = manualFrames();
    const answer = new AnswerText("Hello");
    act(() => render(<StreamingAnswer text={answer} streaming />, root));
    answer.append(" world");
    expect(frames.pending).toBe(1);
    act(() => turn("hidden"));
    expect(frames.pending).toBe(0);
    act(() => void vi.advanceTimersByTime(HIDDEN_DRAW_MS));
    expect(root.textContent).toBe("Hello world");
    act(() => turn("visible"));
    answer.append("!");
    expect(frames.pending).toBe(1);
    act(() => void frames.run());
    expect(root.textContent).toBe("Hello world!");
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("the web process's memory while an answer streams", () => {
  const hold = vi.fn((_ms: number) => true);
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    (window as { __tolmHoldHeap?: unknown }).__tolmHoldHeap = hold;
    hold.mockClear();
  });
  afterEach(() => {
    delete (window as { __tolmHoldHeap?: unknown }).__tolmHoldHeap;
    vi.useRealTimers();
  });

  it("is held while the answer is written, asked again only as the lease runs out, and not once it ended", () => {
    manualFrames();
    const answer = new AnswerText("Hello");
    act(() => render(<StreamingAnswer text={answer} streaming />, root));
    // A token every 20 ms for three leases: asked every half lease.
    for (let t = 0; t < HOLD_MS * 3; t += 20) {
      answer.append(" word");
      act(() => void vi.advanceTimersByTime(20));
    }
    expect(hold.mock.calls.length).toBe(6);
    expect(hold.mock.calls.every(([ms]) => ms === HOLD_MS)).toBe(true);
    act(() => render(<StreamingAnswer text={answer} />, root));
    act(() => void vi.advanceTimersByTime(HOLD_MS));
    hold.mockClear();
    answer.append(" more");
    expect(hold).not.toHaveBeenCalled();
  });
});

describe("an answer handed over as it grows", () => {
  const shown = () => root.querySelector(".md")?.textContent;

  it("draws the tokens that came since the last frame in that frame; a new answer and the end at once", () => {
    const frames = manualFrames();
    const answer = new AnswerText("Hello");
    act(() => render(<StreamingAnswer text={answer} streaming />, root));
    expect(shown()).toBe("Hello");
    const append = vi.spyOn(AnswerRenderer.prototype, "append");
    answer.append(" wor");
    answer.append("ld");
    act(() => render(<StreamingAnswer text={answer} streaming />, root));
    expect(shown()).toBe("Hello");
    expect(frames.pending).toBe(1);
    act(() => void frames.run());
    expect(shown()).toBe("Hello world");
    expect(append.mock.calls).toEqual([[" world", true]]);

    answer.append(", **bold**");
    act(() => render(<StreamingAnswer text={answer} />, root));
    expect(root.querySelector("strong")?.textContent).toBe("bold");
    act(() => void frames.run());
    expect(append).toHaveBeenCalledTimes(2);

    act(() => render(<StreamingAnswer text={new AnswerText("Next")} streaming />, root));
    expect(shown()).toBe("Next");
    answer.append(" ignored");
    expect(frames.pending).toBe(0);
    act(() => render(null, root));
  });

  // The last block may be cut at a cap and go on past it, through lines of white space that end
  // up inside it or between blocks, and then end.
  const cut = "[".repeat(MAX_BRACKET_DEPTH + 1) + " *not parsed*";
  // `mixed`: tokens of 1 to 13 characters, 1 to 5 of them a frame; else a character a frame.
  it.each<[string, string, boolean]>([
    ["a cut block going on over white space lines", `${cut}\n  \n\n  x\n \t more\n\n\nNext *block*.\n\n${cut}\n\t`, false],
    ["a cut code block with blank lines inside", "```\n" + "x = [[[[[\n\n".repeat(4_000) + "```\n\nAfter the `code`.", true],
    [
      "headings, lists, a table, code and footnotes",
      "# Plan\n\nFirst a **hash map**[^a], then:\n\n- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```py\nx = 1\n```\n\n[^a]: Keyed by `id`.\n",
      false,
    ],
  ])("%s: each frame shows the text so far, the end is a whole render", (_, text, mixed) => {
    const frames = manualFrames();
    const answer = new AnswerText();
    act(() => render(<StreamingAnswer text={answer} streaming />, root));
    const mirror = document.createElement("div");
    let at = 0;
    for (let k = 0; at < text.length; k++) {
      for (let t = 0; t <= (mixed ? k % 5 : 0) && at < text.length; t++) {
        const size = mixed ? 1 + ((k * 5 + t) % 13) : 1;
        answer.append(text.slice(at, at + size));
        at += size;
      }
      act(() => void frames.run());
      if (k % (mixed ? 97 : 1) === 0) {
        render(<StreamingAnswer text={text.slice(0, at)} streaming />, mirror);
        expect(shown()).toBe(mirror.querySelector(".md")?.textContent);
        render(null, mirror);
      }
    }
    act(() => render(<StreamingAnswer text={answer} />, root));
    render(<StreamingAnswer text={text} />, mirror);
    // Each renderer has its own prefix for footnote ids; a code block that ended while streaming
    // keeps the line groups it was drawn in.
    const ids = (html: string) => html.replace(/\ba\d+-/g, "a-").replace(/<span class="md-code-lines">([^<]*)<\/span>/g, "$1");
    expect(ids(root.innerHTML) === ids(mirror.innerHTML), "the same as a whole render").toBe(true);
    render(null, mirror);
  });
});
