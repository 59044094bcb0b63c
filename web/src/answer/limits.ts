// How much of a block the Markdown parser may see. micromark's work grows with the square of a
// few constructs: containers nested on one line, nested brackets, runs of marks (emphasis, code,
// brackets, angle brackets) or lines within one paragraph, setext underlines within a block.
// A model can be steered into writing any of them, so past these caps the rest of the block is
// shown as plain text instead.

// Characters handed to the parser per block, and per line: a long line is one paragraph, whose
// inline content costs the parser most per character.
export const MAX_PARSE_CHARS = 32 * 1024;
export const MAX_LINE_CHARS = 16 * 1024;
// Containers (quotes, list items, footnote definitions) opened at the start of one line.
export const MAX_NESTING = 16;
// Open square brackets at one time.
export const MAX_BRACKET_DEPTH = 16;
// Marks within one paragraph (runs of emphasis or code marks, brackets, angle brackets, escapes,
// character references): each is a construct micromark may search back or ahead from.
export const MAX_MARKS = 1024;
// Lines of one paragraph.
export const MAX_LINES = 256;
// Lines that may underline a heading, per block.
export const MAX_UNDERLINES = 64;
// Pipes on one line.
export const MAX_PIPES = 128;

const FENCE = /^\s{0,3}(`{3,}|~{3,})/;
const UNDERLINE = /^ {0,3}(?:=+|-+)[ \t]*$/;
const ORDERED = /^\d{1,9}[.)](?=[ \t]|$)/;
const FOOTNOTE_DEF = /^\[\^[^\]\s[]{1,999}\]:/;

function isSpace(ch: string): boolean {
  return ch === " " || ch === "\t";
}

// Opens the containers at the start of `line`; returns their count and where the content starts.
function containers(line: string): { depth: number; content: number; item: boolean } {
  let at = 0;
  let depth = 0;
  let item = false;
  for (;;) {
    while (at < line.length && isSpace(line[at])) at++;
    const ch = line[at];
    if (ch === ">") {
      at++;
    } else if ((ch === "-" || ch === "+" || ch === "*") && (at + 1 === line.length || isSpace(line[at + 1]))) {
      at++;
      item = true;
    } else {
      const rest = line.slice(at, at + 1_010);
      const m = ORDERED.exec(rest) ?? FOOTNOTE_DEF.exec(rest);
      if (!m) break;
      at += m[0].length;
      item = true;
    }
    depth++;
    if (depth > MAX_NESTING) break;
  }
  return { depth, content: at, item };
}

// Where a scan of a block stands at the start of a line, with what the lines before it opened.
export interface LimitState {
  start: number;
  fence: string | null;
  underlines: number;
  marks: number;
  lines: number;
  brackets: number;
}

const FIRST: LimitState = { start: 0, fence: null, underlines: 0, marks: 0, lines: 0, brackets: 0 };

// Where the part of `text` that the parser may see ends: the text's length when all of it may,
// else the start of the line where a cap was reached (or, for a first line longer than a line's
// cap, its last white space before that cap).
export function parseLimit(text: string): number {
  return parseLimitFrom(text).limit;
}

// parseLimit, read from `from` on (where a scan of a shorter text that `text` goes on from stood
// at the start of its last line), and where this scan stands at the start of `text`'s last line,
// so a block that grows is read once.
export function parseLimitFrom(text: string, from: LimitState = FIRST): { limit: number; last: LimitState } {
  let { start, fence, underlines, marks, lines, brackets } = from;
  let last = from;
  const cut = (limit: number) => ({ limit, last });
  while (start < text.length) {
    let end = text.indexOf("\n", start);
    if (end < 0) {
      end = text.length;
      last = { start, fence, underlines, marks, lines, brackets };
    }
    // A line past its cap ends what is parsed; a first line is seen up to its cut, and so are its
    // other caps.
    let first = false;
    if (end - start > MAX_LINE_CHARS) {
      if (start > 0) return cut(start);
      end = sizeCut(text);
      first = true;
    }
    if (end > MAX_PARSE_CHARS) return cut(start);
    const line = text.slice(start, end);
    const f = FENCE.exec(line);
    if (f || fence !== null) {
      if (f) {
        if (fence === null) fence = f[1][0];
        else if (fence === f[1][0]) fence = null;
      }
      marks = lines = brackets = 0;
      if (first) return cut(end);
      start = end + 1;
      continue;
    }
    const open = containers(line);
    if (open.depth > MAX_NESTING) return cut(start);
    const body = line.slice(open.content);
    if (UNDERLINE.test(line) && ++underlines > MAX_UNDERLINES) return cut(start);
    // A list item, a heading, a table row or a blank line begins a new paragraph; anything else
    // may continue the one before.
    if (open.item || body.startsWith("#") || body.includes("|") || body.trim() === "") marks = lines = brackets = 0;
    if (++lines > MAX_LINES) return cut(start);
    let pipes = 0;
    for (let i = 0; i < body.length; i++) {
      const ch = body[i];
      if (ch === "\\" || ch === "&") {
        // An escape or a character reference is a construct of its own for the parser.
        if (ch === "\\") i++;
        marks++;
      } else if (ch === "*" || ch === "_" || ch === "~" || ch === "`") {
        while (body[i + 1] === ch) i++;
        marks++;
      } else if (ch === "[") {
        marks++;
        if (++brackets > MAX_BRACKET_DEPTH) return cut(start);
      } else if (ch === "]") {
        marks++;
        if (brackets > 0) brackets--;
      } else if (ch === "<") {
        marks++;
      } else if (ch === "|") {
        if (++pipes > MAX_PIPES) return cut(start);
        continue;
      } else {
        continue;
      }
      if (marks > MAX_MARKS) return cut(start);
    }
    if (first) return cut(end);
    start = end + 1;
  }
  // A text that ends with a line break has an empty last line.
  if (start === text.length && last.start < start) last = { start, fence, underlines, marks, lines, brackets };
  return { limit: text.length, last };
}

// A first line longer than its cap is cut at its last white space before the cap, or at the cap
// itself (never inside a surrogate pair).
function sizeCut(text: string): number {
  const from = text.slice(0, MAX_LINE_CHARS + 1).search(/\s\S*$/);
  if (from > 0) return from;
  const code = text.charCodeAt(MAX_LINE_CHARS - 1);
  return code >= 0xd800 && code <= 0xdbff ? MAX_LINE_CHARS - 1 : MAX_LINE_CHARS;
}
