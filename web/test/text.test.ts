import { describe, expect, it } from "vitest";
import { blockRanges, BlockSplitter, splitMarkdownBlocks } from "../src/answer/blocks";
import { capAnswer } from "../src/answer/cap";
import { mapProse } from "../src/answer/code";
import { breakLongSentences, isNearDuplicate, normalizeWords, splitSentences } from "../src/answer/sentences";

describe("splitMarkdownBlocks", () => {
  it.each<[string, string, string[]]>([
    ["empty", "", []],
    ["blank lines only", "\n  \n\t\n", []],
    ["paragraphs", "one\ntwo\n\n\nthree\n", ["one\ntwo", "three"]],
    ["unclosed fence stays one block", "```python\nx = 1\n\ny = 2", ["```python\nx = 1\n\ny = 2"]],
    ["closed fence then text", "```python\nx = 1\n\ny = 2\n```\n\nDone.", ["```python\nx = 1\n\ny = 2\n```", "Done."]],
    ["tildes not closed by backticks", "~~~\na\n```\n\nb", ["~~~\na\n```\n\nb"]],
    ["backticks not closed by tildes", "```\na\n~~~\n\nb", ["```\na\n~~~\n\nb"]],
    ["a fence line with text after it closes nothing", "```js\na\n\n```` trailing\n\nb", ["```js\na\n\n```` trailing\n\nb"]],
    ["a shorter fence closes nothing", "````\n```py\nx\n```\n\ny\n````\n\nz", ["````\n```py\nx\n```\n\ny\n````", "z"]],
    ["a longer fence closes", "```\nx\n`````  \n\ny", ["```\nx\n`````  ", "y"]],
    ["an item's indented paragraph and code after blank lines", "1. a\n\n   b\n\n   ```\n   c\n\n   d\n   ```\n2. e\n\nf", ["1. a\n\n   b\n\n   ```\n   c\n\n   d\n   ```\n2. e", "f"]],
    ["the next item after a blank line", "- a\n\n- b\n\n\n* c", ["- a\n\n- b", "* c"]],
    ["a footnote's indented paragraph", "[^n]: a\n\n    b\n\nc", ["[^n]: a\n\n    b", "c"]],
    ["indented code across a blank line", "    a\n\n    b\n\nc", ["    a\n\n    b", "c"]],
    ["quotes end at a blank line", "> a\n\n> b", ["> a", "> b"]],
    ["fence indented three spaces", "   ```\na\n\nb\n   ```\n\nc", ["   ```\na\n\nb\n   ```", "c"]],
    ["four spaces is not a fence", "    ```\na\n\nb", ["    ```\na", "b"]],
    ["two backticks is not a fence", "``\na\n\nb", ["``\na", "b"]],
  ])("%s", (_, text, blocks) => {
    expect(splitMarkdownBlocks(text)).toEqual(blocks);
  });
});

describe("BlockSplitter", () => {
  // Whatever the pieces, after each one the blocks are those of the whole text so far: lines
  // end inside a piece or between pieces, and a line being written may still become a fence,
  // blank or not blank.
  it.each<[string, string]>([
    ["paragraphs and blank lines with spaces", "one\ntwo\n \n\t\nthree\n  \n\nfour  \n"],
    ["fences, closed and not, with blank lines inside", "```python\nx = 1\n\ny = 2\n```\n\nDone.\n\n~~~\na\n```\n\nb"],
    ["fence marks arriving a character at a time", "``\na\n\n   ```` x\n\n\n````\n\nc\n    ```\n\nd"],
    ["a trailing line break, then more", "a\n\nb\n"],
    ["white space other than spaces", "a\n\u00a0\u2028\n\nb\r\n\r\nc"],
  ])("%s", (_, text) => {
    for (const size of [1, 2, 3, 5, 8]) {
      const s = new BlockSplitter();
      for (let at = 0; at < text.length; at += size) {
        s.append(text.slice(at, at + size));
        const upTo = text.slice(0, Math.min(text.length, at + size));
        expect([...s.closed, ...s.open()], `${JSON.stringify(upTo)} in pieces of ${size}`).toEqual(blockRanges(upTo));
      }
    }
  });
});

function words(n: number, from = 1): string {
  return Array.from({ length: n }, (_, i) => `w${i + from}`).join(" ");
}

describe("breakLongSentences", () => {
  it("breaks at the comma nearest the middle", () => {
    // 30 words with commas after words 4, 12, 16 and 25.
    const w = Array.from({ length: 30 }, (_, i) => `word${i + 1}`);
    for (const i of [3, 11, 15, 24]) w[i] += ",";
    const sentence = w.join(" ") + ".";
    const out = breakLongSentences(sentence);
    expect(out).toBe(sentence.replace("word16, ", "word16,  \n"));
  });

  it.each([
    ["25 words are never broken", `${words(12)}, ${words(13, 13)}.`],
    ["too few words before the comma", `${words(5)}, ${words(21, 6)}.`],
    ["too few words after the comma", `${words(22)}, ${words(4, 23)}.`],
    ["no ending punctuation", `${words(13)}, ${words(20, 14)}`],
    ["a table row", `| ${words(13)}, ${words(20, 14)}. |`],
    ["a heading", `## ${words(13)}, ${words(20, 14)}.`],
    ["no comma", `${words(40)}.`],
    ["inside inline code", `\`${words(13)}, ${words(20, 14)}.\``],
  ])("%s", (_, text) => {
    expect(breakLongSentences(text)).toBe(text);
  });

  it("breaks a 26-word sentence with a usable comma, once", () => {
    const text = `${words(13)}, ${words(13, 14)}.`;
    expect(breakLongSentences(text)).toBe(`${words(13)},  \n${words(13, 14)}.`);
  });

  it("takes the earlier comma when two are equally near the middle", () => {
    // Q one character longer than P puts both commas at the same distance from the middle.
    const p = words(10);
    const m = words(6, 40);
    const q = "q" + p;
    const text = `${p}, ${m}, ${q}.`;
    expect(breakLongSentences(text)).toBe(`${p},  \n${m}, ${q}.`);
  });
});

// The earlier regular-expression form of the break, kept as the reference for the linear scan.
function referenceBreak(text: string): string {
  const count = (s: string) => (s.trim() ? s.trim().split(/\s+/).length : 0);
  const sentence = (s: string) => {
    const total = count(s);
    if (total < 26) return s;
    let best: { start: number; end: number; distance: number } | null = null;
    for (const m of s.matchAll(/,(\s+)/g)) {
      const start = (m.index ?? 0) + 1;
      const end = start + m[1].length;
      const before = count(s.slice(0, end));
      if (before < 6 || total - before < 5) continue;
      const distance = Math.abs(end - s.length / 2);
      if (!best || distance < best.distance) best = { start, end, distance };
    }
    return best ? s.slice(0, best.start) + "  \n" + s.slice(best.end) : s;
  };
  if (!text.includes(",")) return text;
  return mapProse(text, (prose) =>
    prose
      .split("\n")
      .map((line) => (/^\s*[|#]/.test(line) ? line : line.replace(/[^.!?\n]+[.!?]+/g, sentence)))
      .join("\n"),
  );
}

describe("breakLongSentences against the reference", () => {
  it("gives the same text for random prose", () => {
    const pieces = ["word", "ab", "x", ",", ", ", " ", "  ", ".", "!", "?", "...", "\n", "\t", "\u00a0", "| ", "# ", "`", "```\n"];
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
    for (let n = 0; n < 400; n++) {
      const len = Math.floor(next() * 400);
      let text = "";
      for (let i = 0; i < len; i++) text += pieces[Math.floor(next() * pieces.length)];
      expect(breakLongSentences(text), JSON.stringify(text)).toBe(referenceBreak(text));
    }
  });

  // The reference needs seconds for these; the scan must not.
  it.each<[string, string, string]>([
    ["no full stop", "word, ".repeat(6_700), "word, ".repeat(6_700)],
    ["one sentence, a comma after every word", "word, ".repeat(6_700) + "end.", "word, ".repeat(3_349) + "word,  \n" + "word, ".repeat(3_350) + "end."],
    ["many short sentences", "One two, three. ".repeat(2_500), "One two, three. ".repeat(2_500)],
  ])("handles a 40 KB line: %s", (_, line, out) => {
    expect(line.length).toBeGreaterThanOrEqual(40_000);
    expect(breakLongSentences(line)).toBe(out);
  });
});

describe("splitSentences", () => {
  it.each<[string, string[]]>([
    ["One. Two! Three? Four", ["One.", "Two!", "Three?", "Four"]],
    ['He said "Hi." Then left.', ['He said "Hi.', "Then left."]],
    ["(See below.) Next", ["(See below.", "Next"]],
    ["v1.2 is out.Really", ["v1.2 is out.Really"]],
    ["Wait...  What?\n\nOk", ["Wait...", "What?", "Ok"]],
    ["   ", []],
  ])("%j", (text, out) => {
    expect(splitSentences(text)).toEqual(out);
  });
});

describe("isNearDuplicate", () => {
  const refs = ["The cache keeps recent answers for reuse.", "Hashing spreads keys evenly."];
  it.each<[string, string, string[], boolean]>([
    ["most words seen before", "The cache keeps recent answers around", refs, true],
    ["exactly 0.6", "cache keeps recent novel fresh", refs, true],
    ["below 0.6", "cache keeps brand novel fresh", refs, false],
    ["fewer than four long words", "The cache keeps it", refs, false],
    ["no references", "The cache keeps recent answers around", [], false],
    ["non-Latin text", "कैश हाल के उत्तर रखता है और फिर से", ["कैश हाल के उत्तर रखता है"], false],
  ])("%s", (_, candidate, references, out) => {
    expect(isNearDuplicate(candidate, references)).toBe(out);
  });

  it("normalizes to lower-case a-z and digits", () => {
    expect(normalizeWords("  Héllo, World_42!! ")).toBe("h llo world 42");
  });
});

describe("capAnswer", () => {
  const NOTE = "\n\n*(capped — answer hit the length ceiling)*";
  // The cut keeps the text's first 20,000 bytes; a code block left open there is closed first.
  it.each([
    ["an open fence", "```py\n", "\n```"],
    ["a fence of four backticks holding fences of three", "````md\n```py\nprint(1)\n```\n", "\n````"],
    ["a fence line with text after it, which closes nothing", "```\ncode\n``` more\n", "\n```"],
    ["a longer run, which closes", "~~~\ncode\n~~~~~\n", ""],
    ["an indented fence, as a list item holds it", "1. Run:\n\n   ```sh\n", "\n   ```"],
  ])("%s", (_, head, closing) => {
    const text = head + "z".repeat(30_000);
    const kept = head + "z".repeat(20_000 - head.length);
    expect(capAnswer(text) === kept + closing + NOTE, JSON.stringify(capAnswer(text).slice(-80))).toBe(true);
  });
});
