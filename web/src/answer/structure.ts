// The block structure of Markdown text as far as cutting it into blocks needs it: which
// containers (quotes, list items, footnote definitions) are open after each line, what the
// innermost open leaf is (a paragraph, code, raw html, a table), and whether a line belongs to the
// top-level block before it. Lines are read as the parser reads them (CommonMark with GitHub's
// tables and footnotes), so a blank line is known to end a block only where the parser ends one
// there: a list whose next item or indented paragraph follows after a blank line goes on.

export interface ListKind {
  ordered: boolean;
  // The bullet character, or an ordered item's delimiter.
  mark: string;
}

export type Container =
  | { kind: "quote" }
  // `indent`: the column its content starts at; `empty`: it began with a blank line and has no
  // content yet; `ended`: a blank line came while it was empty, so it takes no more content,
  // but its list goes on with a next item.
  | { kind: "item"; list: ListKind; indent: number; empty: boolean; ended?: boolean }
  | { kind: "note" };

export type Leaf =
  // `last`: its last line, which a delimiter row may make a table's head.
  | { kind: "para"; last: string }
  | { kind: "table" }
  | { kind: "code" }
  | { kind: "fence"; mark: string; size: number }
  // Raw html: `end` the text that ends it on some line, or null when a blank line does.
  | { kind: "html"; end: RegExp | null };

export interface Structure {
  readonly stack: readonly Container[];
  readonly leaf: Leaf | null;
}

export const EMPTY: Structure = { stack: [], leaf: null };

// A line read column by column: tabs stop every four columns, and a tab that indentation takes
// only part of leaves the rest of its columns to what follows.
class Cursor {
  i = 0;
  col = 0;
  // Columns left of a tab partly taken.
  rest = 0;

  constructor(readonly s: string) {}

  // Columns of white space from here, and where they end.
  indent(): number {
    let cols = this.rest;
    let col = this.col + this.rest;
    for (let i = this.i; i < this.s.length; i++) {
      const ch = this.s[i];
      if (ch === " ") {
        cols++;
        col++;
      } else if (ch === "\t") {
        const w = 4 - (col % 4);
        cols += w;
        col += w;
      } else break;
    }
    return cols;
  }

  // Takes `n` columns of white space (there must be that many).
  take(n: number): void {
    while (n > 0) {
      if (this.rest > 0) {
        const k = Math.min(n, this.rest);
        this.rest -= k;
        this.col += k;
        n -= k;
        continue;
      }
      const ch = this.s[this.i];
      if (ch === " ") {
        this.i++;
        this.col++;
        n--;
      } else if (ch === "\t") {
        const w = 4 - (this.col % 4);
        this.i++;
        this.rest = w;
      } else return;
    }
  }

  // Takes all white space.
  skip(): void {
    this.take(this.indent());
  }

  // The text from the first character that is not white space on, or its first `max` characters.
  text(max = Infinity): string {
    let i = this.i;
    while (i < this.s.length && (this.s[i] === " " || this.s[i] === "\t")) i++;
    return this.s.slice(i, i + max);
  }

  blank(): boolean {
    return BLANK.test(this.s.slice(this.i));
  }

  // Takes the characters of `text()` up to `n`.
  advance(n: number): void {
    this.skip();
    this.i += n;
    this.col += n;
    this.rest = 0;
  }
}

const BLANK = /^[ \t]*\r?$/;
const MAX_OPENED = 32;
// Containers open at once: deeper ones are read as text (lines of markers cannot make every
// later line cost more).
const MAX_DEPTH = 64;
// What the start of a line is told by: markers, a list number, a footnote label.
const HEAD = 1_024;
const BULLET = /^([-+*])(?=[ \t]|\r?$)/;
const ORDERED = /^(\d{1,9})([.)])(?=[ \t]|\r?$)/;
const NOTE = /^\[\^[^\]\s[]{1,999}\]:/;
const RULE = /^(?:(?:\*[ \t]*){3,}|(?:-[ \t]*){3,}|(?:_[ \t]*){3,})\r?$/;
const HEADING = /^#{1,6}(?:[ \t]|\r?$)/;
const UNDERLINE = /^(?:=+|-+)[ \t]*\r?$/;
const FENCE_OPEN = /^(`{3,}|~{3,})(.*)$/;
const DELIMITER_ROW = /^\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*\r?$/;
const HTML_RAW = /^<(?:script|pre|style|textarea)(?:[ \t>]|\r?$)/i;
const HTML_BLOCK = new RegExp(
  "^</?(?:address|article|aside|base|basefont|blockquote|body|caption|center|col|colgroup|dd|details|dialog|dir|div|dl|dt|" +
    "fieldset|figcaption|figure|footer|form|frame|frameset|h[1-6]|head|header|hr|html|iframe|legend|li|link|main|menu|" +
    "menuitem|nav|noframes|ol|optgroup|option|p|param|search|section|summary|table|tbody|td|tfoot|th|thead|title|tr|track|ul)" +
    "(?:[ \t>]|/>|\r?$)",
  "i",
);
// A whole open or closing tag alone on its line.
const HTML_TAG = /^(?:<[A-Za-z][A-Za-z0-9-]*(?:[ \t]+[A-Za-z_:][\w.:-]*(?:[ \t]*=[ \t]*(?:[^ \t"'=<>`]+|'[^']*'|"[^"]*"))?)*[ \t]*\/?>|<\/[A-Za-z][A-Za-z0-9-]*[ \t]*>)[ \t]*\r?$/;

// The raw html a line starts, with what ends it; `interrupts`: it may interrupt a paragraph.
function htmlStart(text: string): { end: RegExp | null; interrupts: boolean } | null {
  if (text[0] !== "<") return null;
  if (HTML_RAW.test(text)) return { end: /<\/(?:script|pre|style|textarea)>/i, interrupts: true };
  if (text.startsWith("<!--")) return { end: /-->/, interrupts: true };
  if (text.startsWith("<?")) return { end: /\?>/, interrupts: true };
  if (text.startsWith("<![CDATA[")) return { end: /\]\]>/, interrupts: true };
  if (/^<![A-Za-z]/.test(text)) return { end: />/, interrupts: true };
  if (HTML_BLOCK.test(text)) return { end: null, interrupts: true };
  if (HTML_TAG.test(text)) return { end: null, interrupts: false };
  return null;
}

// A code fence a line opens: its mark and length; a backtick fence's info has no backtick.
function fenceOpen(text: string): { mark: string; size: number } | null {
  const m = FENCE_OPEN.exec(text);
  if (!m || (m[1][0] === "`" && m[2].includes("`"))) return null;
  return { mark: m[1][0], size: m[1].length };
}

// Whether a line (after at most three columns of indentation) closes the fence: the same mark, at
// least as many, and nothing but white space after.
export function closesFence(text: string, fence: { mark: string; size: number }): boolean {
  let n = 0;
  while (text[n] === fence.mark) n++;
  return n >= fence.size && BLANK.test(text.slice(n));
}

function cells(row: string): number {
  let t = row.trim();
  if (t.startsWith("|")) t = t.slice(1);
  if (t.endsWith("|") && !t.endsWith("\\|")) t = t.slice(0, -1);
  let n = 1;
  for (let i = 0; i < t.length; i++) {
    if (t[i] === "\\") i++;
    else if (t[i] === "|") n++;
  }
  return n;
}

// Whether `text` (no container markers left) would start a block that ends a paragraph before it.
function interruptsParagraph(text: string, indent: number): boolean {
  if (indent >= 4) return false;
  if (text[0] === ">" || RULE.test(text) || HEADING.test(text) || fenceOpen(text)) return true;
  const html = htmlStart(text);
  if (html?.interrupts) return true;
  if (NOTE.test(text)) return true;
  const bullet = BULLET.exec(text);
  if (bullet) return !BLANK.test(text.slice(1));
  const ordered = ORDERED.exec(text);
  return ordered !== null && Number(ordered[1]) === 1 && !BLANK.test(text.slice(ordered[0].length));
}

// The list item a line starts at the cursor, which it then passes (its content indent taken).
function itemStart(c: Cursor, text: string): { list: ListKind; indent: number; empty: boolean; start: number } | null {
  const m = BULLET.exec(text) ?? ORDERED.exec(text);
  if (!m) return null;
  const ordered = m.length === 3 && m[2] !== undefined;
  const list: ListKind = ordered ? { ordered: true, mark: m[2] } : { ordered: false, mark: m[1] };
  const start = ordered ? Number(m[1]) : 0;
  c.skip();
  const markerCol = c.col;
  c.advance(m[0].length);
  const empty = c.blank();
  let spaces = empty ? 0 : c.indent();
  // Five columns or more after the marker: the content is indented code one column in.
  if (empty || spaces > 4) spaces = 1;
  c.take(Math.min(spaces, c.indent()));
  return { list, indent: markerCol + m[0].length + spaces, empty, start };
}

function sameList(a: ListKind, b: ListKind): boolean {
  return a.ordered === b.ordered && a.mark === b.mark;
}

// Whether a container goes on at the cursor, which it then passes.
function continues(c: Cursor, container: Container, blank: boolean): boolean {
  if (container.kind === "quote") {
    if (blank || c.indent() > 3 || c.text(1) !== ">") return false;
    c.advance(1);
    if (c.indent() > 0) c.take(1);
    return true;
  }
  if (container.kind === "item") {
    if (blank) return true;
    if (container.ended || c.indent() < container.indent - c.col) return false;
    c.take(container.indent - c.col);
    return true;
  }
  if (blank) return true;
  if (c.indent() < 4) return false;
  c.take(4);
  return true;
}

export interface Step {
  next: Structure;
  // The line belongs to the top-level block that was open before it (a blank line only inside
  // one that goes on through blank lines: code, raw html).
  joins: boolean;
  // The line starts a paragraph (where definitions may stand), and the labels of the footnote
  // definitions it opens.
  starts?: boolean;
  notes?: string[];
}

function leafAfter(leaf: Leaf | null, c: Cursor, text: string, paragraphGoesOn: boolean): Leaf | null {
  const indent = c.indent();
  if (indent >= 4) return leaf?.kind === "para" && paragraphGoesOn ? leaf : { kind: "code" };
  const fence = fenceOpen(text);
  if (fence) return { kind: "fence", ...fence };
  if (HEADING.test(text)) return null;
  if (paragraphGoesOn && leaf?.kind === "para" && UNDERLINE.test(text)) return null;
  if (RULE.test(text)) return null;
  const html = htmlStart(text);
  if (html && (html.interrupts || !(paragraphGoesOn && leaf?.kind === "para"))) {
    if (html.end && html.end.test(text)) return null;
    return { kind: "html", end: html.end };
  }
  if (leaf?.kind === "table") return leaf;
  if (paragraphGoesOn && leaf?.kind === "para") {
    // A delimiter row makes a table of the paragraph's last line when both have as many cells.
    if (DELIMITER_ROW.test(text) && text.includes("-") && (text.includes("|") || leaf.last.includes("|")) && cells(leaf.last) === cells(text)) return { kind: "table" };
    return { kind: "para", last: text };
  }
  return { kind: "para", last: text };
}

// The structure after `line` (a whole line, without its line break).
export function step(s: Structure, line: string): Step {
  const c = new Cursor(line);
  const blank = c.blank();
  let matched = 0;
  for (const container of s.stack) {
    if (!continues(c, container, blank)) break;
    matched++;
  }
  const all = matched === s.stack.length;
  const top = s.stack.length > 0 ? matched > 0 : s.leaf !== null;

  // Code and raw html run on inside the containers that hold them.
  if (all && s.leaf?.kind === "fence") {
    const closed = c.indent() <= 3 && closesFence(c.text(), s.leaf);
    return { next: { stack: s.stack, leaf: closed ? null : s.leaf }, joins: top };
  }
  if (all && s.leaf?.kind === "html" && s.leaf.end) {
    return { next: { stack: s.stack, leaf: s.leaf.end.test(c.s.slice(c.i)) ? null : s.leaf }, joins: top };
  }

  // New containers.
  const opened: Container[] = [];
  const notes: string[] = [];
  let sibling = false;
  // An item refused after indented code: a paragraph there, which the code's block must hold
  // (alone, the parser would read the item).
  let afterCode = false;
  // Past this many containers on one line the rest is read as text (the renderer shows such a
  // line as text anyway), so a line of markers costs what it holds.
  for (let n = 0; n < MAX_OPENED && matched + opened.length < MAX_DEPTH; n++) {
    const indent = c.indent();
    const text = c.text(HEAD);
    if (indent >= 4 || text === "") break;
    if (text[0] === ">") {
      c.advance(1);
      if (c.indent() > 0) c.take(1);
      opened.push({ kind: "quote" });
      continue;
    }
    if (RULE.test(text)) break;
    if (BULLET.test(text) || ORDERED.test(text)) {
      // An item of the list whose item at this depth ends here goes on that list; any other item
      // that would interrupt a paragraph must show content, and an ordered one start at 1.
      const depth = matched + opened.length;
      const closing = s.stack[depth];
      const probe = new Cursor(c.s);
      Object.assign(probe, { i: c.i, col: c.col, rest: c.rest });
      const item = itemStart(probe, text);
      if (!item) break;
      const isSibling = opened.length === 0 && closing?.kind === "item" && sameList(closing.list, item.list);
      // Only a paragraph of the innermost container this line goes on is interrupted; one of a
      // container it does not go on ends with it. The parser holds indented code (blank lines
      // after it included) to the same rule.
      const paragraph = opened.length === 0 && all && (s.leaf?.kind === "para" || s.leaf?.kind === "code");
      if (!isSibling && paragraph && (item.empty || (item.list.ordered && item.start !== 1))) {
        afterCode = s.leaf?.kind === "code";
        break;
      }
      if (isSibling && depth === 0) sibling = true;
      Object.assign(c, { i: probe.i, col: probe.col, rest: probe.rest });
      opened.push({ kind: "item", list: item.list, indent: item.indent, empty: item.empty });
      continue;
    }
    const note = NOTE.exec(text);
    if (note) {
      c.advance(note[0].length);
      opened.push({ kind: "note" });
      notes.push(note[0].slice(2, -2));
      continue;
    }
    break;
  }

  // A line that would go on the paragraph of a container it does not continue goes on it lazily.
  if (!all && opened.length === 0 && s.leaf?.kind === "para" && !c.blank() && !interruptsParagraph(c.text(), c.indent())) {
    return { next: { stack: s.stack, leaf: { kind: "para", last: c.text() } }, joins: true };
  }

  let stack: readonly Container[] = matched === s.stack.length && opened.length === 0 ? s.stack : [...s.stack.slice(0, matched), ...opened];
  const kept = all && opened.length === 0 ? s.leaf : null;
  let leaf: Leaf | null;
  if (c.blank()) {
    // A blank line ends paragraphs, tables and the raw html a blank line ends; code goes on.
    leaf = kept?.kind === "code" || kept?.kind === "fence" ? kept : null;
    // An item that began empty takes no content after a blank line.
    if (opened.length === 0 && stack.some((k) => k.kind === "item" && k.empty && !k.ended)) {
      stack = stack.map((k) => (k.kind === "item" && k.empty && !k.ended ? { ...k, ended: true } : k));
    }
  } else {
    leaf = leafAfter(kept, c, c.text(), kept !== null);
    // Items this line went on have content now.
    if (stack.some((k, i) => i < matched && k.kind === "item" && k.empty)) {
      stack = stack.map((k, i) => (i < matched && k.kind === "item" && k.empty ? { ...k, empty: false } : k));
    }
  }

  let joins: boolean;
  if (s.stack.length > 0) joins = matched > 0 || sibling;
  else joins = afterCode || (kept !== null && leaf !== null && (leaf.kind === kept.kind || (kept.kind === "para" && leaf.kind === "table")));
  return { next: { stack, leaf }, joins, starts: leaf?.kind === "para" && kept?.kind !== "para", notes };
}

// Whether a blank line here lies inside the top-level block for sure: a fence or raw html that
// only its own end closes, outside any container.
export function insideTop(s: Structure): boolean {
  return s.stack.length === 0 && (s.leaf?.kind === "fence" || (s.leaf?.kind === "html" && s.leaf.end !== null));
}

// Whether blank lines here are content of the innermost block (code, raw html that only its own
// end closes) inside containers that all go on through a blank line.
export function blankInside(s: Structure): boolean {
  const leaf = s.leaf;
  if (!leaf || !(leaf.kind === "fence" || leaf.kind === "code" || (leaf.kind === "html" && leaf.end !== null))) return false;
  return s.stack.every((c) => c.kind === "note" || (c.kind === "item" && !c.empty && !c.ended));
}

// Whether the structure holds a block that a line after blank lines may still continue.
export function mayGoOn(s: Structure): boolean {
  return s.stack.length > 0 || s.leaf?.kind === "code";
}
