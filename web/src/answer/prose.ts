// A paragraph that streams grows by a token at a time. Parsing it whole per token costs the whole
// paragraph each time, so it is parsed once up to a boundary (the end of a sentence or a line),
// and each later piece up to the next boundary is parsed on its own and put in at the end of
// the paragraph's text; what follows the last boundary (the sentence being written) is parsed on
// its own each time it grows, which costs that sentence only.
//
// A piece parses on its own as it would in place when nothing in it stays open for later text
// to close (code spans, math delimiters, brackets, link destinations, tags, emphasis), and when
// it is prepared the same way: a boundary ends a sentence or a line, which is where the math
// rewrite and the sentence break work. A piece that cannot be shown to be closed waits for a
// later boundary, up to a size where it is taken as it is; the whole parse when the answer ends
// puts right anything a piece got wrong.
import { encodeCode } from "./growing";
import { markdownHtml, prepareText } from "./markdown";
import { rewriteMath } from "./math";
import { breakLongSentences } from "./sentences";

// Markers put around a piece: a start that is not white space, so nothing in the piece reads as
// the start of a line, and an end after a space, which marks where the paragraph's text ends.
const START = "\uE001";
const END = "\uE000";
// Past this many characters since the last boundary any white space is one.
const FORCE = 512;
// Past this many a piece is taken even when it may leave something open.
const FORCE_OPEN = 4_096;

export interface ProseGrowth {
  kind: "prose";
  // The html before and after the point where the paragraph's text ends.
  head: string;
  foot: string;
  // Parsed pieces after the head, and where in the block's text the last one ends.
  pieces: string[];
  settled: number;
  // Whether the text ends in a paragraph, where a new line continues it.
  lines: boolean;
}

// The paragraph's html at the text's end; its pieces end at `settled`, and the text after them
// (`tail`) reads as `tailHtml`.
export interface ProseView {
  head: string;
  pieces: string[];
  tail: string;
  tailHtml: string;
  foot: string;
  settled: number;
}

// Closing tags of containers whose last text is the paragraph's.
const FOOT = /^(?:<\/(?:p|li|h[1-6]|blockquote|ul|ol)>\n?)+$/;
// A line that continues a paragraph and can start nothing else: no list marker, quote, heading,
// fence, table, underline, tag, definition or thematic break.
const PLAIN_LINE = /^[ \t]*(?![0-9]{1,9}[.)](?:[ \t]|$))[^\s\-+*>#|=~`:<[!_\\][^|]*$/;

const CONTENT = /[^\s\-=*_:|>+#`~]/;
// Quote and list markers at the start of a line.
const MARKERS = /^[\s>]*(?:(?:[-+*]|\d{1,9}[.)])(?:[ \t]+|$)[\s>]*)*/;

function isSpace(ch: string): boolean {
  return ch === " " || ch === "\t" || ch === "\n" || ch === "\r";
}

// The last boundary after `from`: a position p where text[p - 1] is not white space and text[p]
// is, and either text[p - 1] ends a sentence, a line ends in the white space from p, or p is far
// enough from `from`; or, in text without white space, any place that far. -1 when there is none.
export function lastBoundary(text: string, from: number): number {
  if (text.length - 1 - from >= FORCE_OPEN) {
    const p = text.length - 1;
    const code = text.charCodeAt(p - 1);
    return code >= 0xd800 && code <= 0xdbff ? p - 1 : p;
  }
  for (let p = text.length - 1; p > from; p--) {
    if (!isSpace(text[p]) || isSpace(text[p - 1])) continue;
    const before = text[p - 1];
    if (before === "." || before === "!" || before === "?" || p - from >= FORCE) return p;
    if (before === "\\") continue;
    for (let q = p; q < text.length && isSpace(text[q]); q++) if (text[q] === "\n") return p;
  }
  return -1;
}

// Math delimiters pair in order: an opener without a closer stays open.
function paired(s: string, open: string, close: string): boolean {
  for (let at = 0; ; ) {
    const o = s.indexOf(open, at);
    if (o < 0) return true;
    const c = s.indexOf(close, o + open.length);
    if (c < 0) return false;
    at = c + close.length;
  }
}

const PUNCT = /[\p{P}\p{S}]/u;
const WHITE = /\s/u;

function kind(ch: string | undefined): "space" | "punct" | "other" {
  if (ch === undefined || WHITE.test(ch)) return "space";
  return PUNCT.test(ch) ? "punct" : "other";
}

interface Run {
  ch: string;
  size: number;
  open: boolean;
  close: boolean;
}

// Whether the emphasis and strike runs of `s` all close within it, matched as micromark does.
function emphasisClosed(runs: Run[]): boolean {
  const openers: Run[] = [];
  for (const run of runs) {
    if (run.close) {
      for (let i = openers.length - 1; i >= 0 && run.size > 0; i--) {
        const o = openers[i];
        if (o.ch !== run.ch) continue;
        if (run.ch === "~") {
          if (o.size !== run.size) continue;
        } else if ((o.close || run.open) && run.size % 3 && !((o.size + run.size) % 3)) {
          continue;
        }
        const use = run.ch === "~" ? run.size : o.size > 1 && run.size > 1 ? 2 : 1;
        o.size -= use;
        run.size -= use;
        openers.length = o.size > 0 ? i + 1 : i;
        i = openers.length;
      }
    }
    if (run.open && run.size > 0) openers.push(run);
  }
  return openers.length === 0;
}

// Whether anything `s` opens stays open for text after it to close.
export function closedSpans(s: string): boolean {
  if (!paired(s, "\\[", "\\]") || !paired(s, "\\(", "\\)") || !paired(s, "$$", "$$")) return false;
  let dollars = 0;
  let code = 0;
  let brackets = 0;
  let destination = 0;
  let tag = false;
  const runs: Run[] = [];
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch === "\\" && code === 0) {
      i++;
      continue;
    }
    if (ch === "`") {
      let n = 1;
      while (s[i + n] === "`") n++;
      if (code === 0) code = n;
      else if (code === n) code = 0;
      i += n - 1;
      continue;
    }
    if (code > 0) continue;
    if (ch === "$") dollars++;
    else if (ch === "[") brackets++;
    else if (ch === "]") {
      if (brackets > 0) brackets--;
      if (s[i + 1] === "(" && destination === 0) {
        destination = 1;
        i++;
      }
    } else if (ch === "(" && destination > 0) destination++;
    else if (ch === ")" && destination > 0) destination--;
    else if (ch === "<" && /[A-Za-z/!?]/.test(s[i + 1] ?? "")) tag = true;
    else if (ch === ">") tag = false;
    else if (ch === "*" || ch === "_" || ch === "~") {
      let n = 1;
      while (s[i + n] === ch) n++;
      const before = kind(s[i - 1]);
      const after = kind(s[i + n]);
      const left = after !== "space" && (after !== "punct" || before !== "other");
      const right = before !== "space" && (before !== "punct" || after !== "other");
      if (ch === "_") runs.push({ ch, size: n, open: left && (!right || before === "punct"), close: right && (!left || after === "punct") });
      else if (ch === "*" || n <= 2) runs.push({ ch, size: n, open: left, close: right });
      i += n - 1;
    }
  }
  return code === 0 && dollars % 2 === 0 && brackets === 0 && destination === 0 && !tag && emphasisClosed(runs);
}

// The math rewrite and the sentence break for a piece; `heading` when the line it starts in is a
// heading or a table row, where the sentence break leaves the line alone.
function preparePiece(piece: string, heading: boolean): string | null {
  if (!heading) return prepareText(piece);
  const nl = piece.indexOf("\n");
  if (nl < 0) return rewriteMath(piece);
  if (piece.includes("`")) return null;
  const math = rewriteMath(piece);
  const cut = math.indexOf("\n");
  return math.slice(0, cut) + breakLongSentences(math.slice(cut));
}

// The inline html of text that ends a paragraph, or null when it would not.
function endHtml(prepared: string): string | null {
  const html = markdownHtml(`${START}${prepared}`);
  const open = `<p>${START}`;
  if (!html.startsWith(open) || !html.endsWith("</p>")) return null;
  const inner = html.slice(open.length, html.length - 4);
  if (inner.includes("<p>") || inner.includes("</p>") || inner.includes(START)) return null;
  return inner;
}

// The inline html of a piece that continues a paragraph, or null when it would not.
function pieceHtml(prepared: string): string | null {
  const html = markdownHtml(`${START}${prepared} ${END}`);
  const open = `<p>${START}`;
  const close = ` ${END}</p>`;
  if (!html.startsWith(open) || !html.endsWith(close)) return null;
  const inner = html.slice(open.length, html.length - close.length);
  if (inner.includes("<p>") || inner.includes("</p>") || inner.includes(START) || inner.includes(END)) return null;
  return inner;
}

function headingLine(text: string, at: number): boolean {
  const head = text.slice(text.lastIndexOf("\n", at - 1) + 1, at).trimStart();
  return head.startsWith("|") || head.startsWith("#");
}

// A block parsed up to the boundary `b`, or null when its text there does not end in a paragraph,
// a list item or a heading.
export function proseBase(text: string, b: number): ProseGrowth | null {
  if (text.includes(START) || text.includes(END)) return null;
  // What it opens, later text could close: then it is not prepared or parsed alone.
  if (!closedSpans(text.slice(0, b))) return null;
  const prepared = prepareText(text.slice(0, b));
  // The marker after the last line must not change what that line is: an underline, a rule, a
  // table's delimiter row, an empty list item, a tag or a definition reads differently with text
  // after it.
  const last = prepared.slice(prepared.lastIndexOf("\n") + 1).replace(MARKERS, "");
  if (!CONTENT.test(last) || last.startsWith("<") || last.startsWith("[") || isSpace(prepared.at(-1) ?? "")) return null;
  const html = markdownHtml(`${prepared} ${END}`);
  const at = html.indexOf(END);
  if (at < 1 || html[at - 1] !== " " || html.indexOf(END, at + 1) >= 0) return null;
  const foot = html.slice(at + 1);
  if (!FOOT.test(foot)) return null;
  return { kind: "prose", head: html.slice(0, at - 1), foot, pieces: [], settled: b, lines: /^<\/(?:p|li)>/.test(foot) };
}

// The paragraph after it grew from `old` to `text` (which starts with it), or null when the new
// text may change more than the paragraph's end.
export function growProse(g: ProseGrowth, text: string): ProseGrowth | null {
  const b = lastBoundary(text, g.settled);
  if (b < 0) return g;
  const piece = text.slice(g.settled, b);
  if (piece.includes(START) || piece.includes(END)) return null;
  if (!closedSpans(piece) && b - g.settled < FORCE_OPEN) return g;
  const prepared = preparePiece(piece, headingLine(text, g.settled));
  if (prepared === null) return null;
  // The math rewrite emptied its end: wait for text after it.
  if (isSpace(prepared.at(-1) ?? " ")) return g;
  if (prepared.includes("\n")) {
    if (!g.lines) return null;
    const lines = prepared.split("\n");
    for (let i = 1; i < lines.length; i++) if (!PLAIN_LINE.test(lines[i])) return null;
  }
  const html = pieceHtml(prepared);
  return html === null ? null : { ...g, pieces: [...g.pieces, html], settled: b };
}

// Text that reads as itself: nothing a parse takes as markup, math, a line break or a sentence the
// sentence break may cut.
const MARKUP = /[\\`*_~[\]!<>&|@\r\n\0\t\v\f${}√]|www|http/i;
const TRAILING = /[ \t]+$/;
// A heading's closing run of marks.
const CLOSING_MARKS = /(?:^|[ \t])#+[ \t]*$/;
// Past this a sentence being written shows as its text until it ends (a piece is taken by then,
// but for text that leaves a span open this long).
const TAIL_PARSED = FORCE_OPEN;

// The html of the text after the paragraph's last piece, as it reads at the end of the paragraph;
// null when it may change more than the paragraph's end (a line of it starts another block).
export function tailHtml(g: ProseGrowth, text: string): string | null {
  const tail = text.slice(g.settled);
  // White space at the end of a paragraph shows nothing.
  const shown = tail.replace(TRAILING, "");
  if (!MARKUP.test(shown) && !(shown.includes(",") && /[.!?]$/.test(shown))) return encodeCode(shown);
  if (shown.length > TAIL_PARSED) return encodeCode(shown);
  if (shown.includes(START) || shown.includes(END)) return null;
  const heading = headingLine(text, g.settled);
  const prepared = preparePiece(shown, heading)?.replace(TRAILING, "");
  if (prepared === undefined || (heading && CLOSING_MARKS.test(prepared))) return null;
  if (prepared.includes("\n")) {
    if (!g.lines) return null;
    const lines = prepared.split("\n");
    for (let i = 1; i < lines.length; i++) if (!PLAIN_LINE.test(lines[i])) return null;
  }
  return prepared === "" ? "" : endHtml(prepared);
}

// The html of the text after the parsed part of a footnote being written, as it reads at the end
// of the note's last paragraph; null when it does not (it spans lines).
export function noteTailHtml(text: string): string | null {
  const shown = text.replace(TRAILING, "");
  if (!MARKUP.test(shown) && !(shown.includes(",") && /[.!?]$/.test(shown))) return encodeCode(shown);
  if (shown.length > TAIL_PARSED) return encodeCode(shown);
  if (shown.includes("\n") || shown.includes(START) || shown.includes(END)) return null;
  const prepared = prepareText(shown).replace(TRAILING, "");
  return prepared === "" ? "" : endHtml(prepared);
}

export function proseView(g: ProseGrowth, text: string): ProseView | null {
  const html = tailHtml(g, text);
  return html === null ? null : { head: g.head, pieces: g.pieces, tail: text.slice(g.settled), tailHtml: html, foot: g.foot, settled: g.settled };
}
