// The last block of a streaming answer grows by a token at a time. Three kinds of block can take
// new text without parsing all of it again: a fenced code block whose fence is still open (each
// line's text is added to the code once), a table (each row is parsed once its line is complete;
// the row being written shows once it is) and a list (each item is parsed on its own; the item
// being written is parsed again as it grows). Lines are prepared for parsing one at a time, which
// gives what preparing the whole text gives while every complete line keeps what it opens to
// itself (see lineLocal); any other text is parsed whole.
import { markdownHtml, prepareText } from "./markdown";
import { lineLocal } from "./math";

// A code block's element shell and its text, for a view that adds to the text in place. The
// complete lines are `lines[0, count)`; `lines` only ever grows, and what lies past `count`
// belongs to later views of the same block. `last` is the line being written.
export interface CodeView {
  shell: string;
  lines: string[];
  count: number;
  last: string;
}

// A table's html up to its body rows and the rows, or a list's opening tag and its items, for a
// view that replaces changed rows only.
export interface RowsView {
  head: string;
  rows: string[];
  list?: boolean;
}

// `done`: where the block's complete lines end in its text (past the last line break for code,
// at the end of the last complete row for a table).
export type Growing =
  | ({ kind: "code"; done: number } & CodeView)
  | { kind: "table"; preparedHead: string; head: string; rows: string[]; end: string; done: number }
  | ListGrowth;

// A list whose items are parsed one at a time: `items` are those before the one being written,
// which starts at `start` and shows as `last`. `marker` is the item marker of its kind (a bullet
// character, or an ordered item's delimiter).
export interface ListGrowth {
  kind: "list";
  marker: string;
  head: string;
  end: string;
  items: string[];
  start: number;
  last: string;
}

// `exact`: the view is what a whole parse of the text gives (a table's row being written is not
// in it yet).
export interface Grown {
  grow: Growing;
  exact: boolean;
}

const CODE_SHELL = /^(<pre><code(?: class="language-[^"<>]*")?>)([\s\S]*)<\/code><\/pre>\n$/;
const OPEN_FENCE = /^(`{3,}|~{3,})/;
const ROW = /^ {0,3}\|/;
// The line being written needs no more than to leave the code open: nothing comes after it yet.
// A fence run in it would close the block, or pair with the opening one as code to protect.
const CLOSES = /```|~~~|[\r\0]/;
const TABLE = /^(<table>\n<thead>\n[\s\S]*?<\/thead>\n<tbody>\n)([\s\S]*)(<\/tbody>\n<\/table>\n?)$/;

export function encodeCode(text: string): string {
  return text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;").replaceAll('"', "&quot;");
}

// The text micromark shows for the content of an unclosed fence: its lines, the last one ended.
function codeText(lines: readonly string[], last: string): string {
  return lines.join("") + (last === "" ? "" : last + "\n");
}

export function codeViewHtml(v: CodeView): string {
  return `${v.shell}${encodeCode(codeText(v.lines.slice(0, v.count), v.last))}</code></pre>\n`;
}

// A table without body rows has no body element.
function tableHtml(head: string, rows: readonly string[], end: string): string {
  return rows.length > 0 ? head + rows.join("") + end : head.replace(/<tbody>\n$/, "") + end.replace(/^<\/tbody>\n/, "");
}

export function rowsHtml(g: Extract<Growing, { kind: "table" }>): string {
  return tableHtml(g.head, g.rows, g.end);
}

export function listHtml(g: ListGrowth): string {
  return g.head + g.items.join("") + g.last + g.end;
}

// A top-level list item's first line: its marker (a bullet, or an ordered item's delimiter).
const ITEM = /^(?:([-+*])|\d{1,9}([.)]))(?:[ \t]|$)/;
const LIST = /^(<(ul|ol)(?: start="\d+")?>\n)([\s\S]*)(<\/\2>\n?)$/;
const LIST_TAG = /<(\/?)(?:ul|ol|li)\b/g;

function itemMarker(line: string): string | null {
  const m = ITEM.exec(line);
  return m ? (m[1] ?? m[2]) : null;
}

export function startsList(text: string): boolean {
  return ITEM.test(text);
}

// Where the items of the marker's kind start in `text` from `from` on, at a line's start.
function itemStarts(text: string, from: number, marker: string): number[] {
  const starts: number[] = [];
  for (let at = from; at >= 0 && at < text.length; ) {
    if (itemMarker(text.slice(at, at + 12)) === marker) starts.push(at);
    const nl = text.indexOf("\n", at);
    at = nl < 0 ? -1 : nl + 1;
  }
  return starts;
}

// The html of one list item parsed on its own, or null when it does not parse as one item of
// one list (a line in it starts another item, list or block) or its text reaches past it.
// `open`: the item is being written, so its last line need not keep what it opens.
function itemHtml(text: string, open: boolean): { head: string; li: string; end: string } | null {
  const lines = text.split("\n");
  if (open) lines.pop();
  if (!lines.every(lineLocal) || /```|~~~/.test(text)) return null;
  const m = LIST.exec(markdownHtml(prepareText(text)));
  if (!m) return null;
  // One item at the list's own depth.
  let depth = 0;
  let items = 0;
  for (const t of m[3].matchAll(LIST_TAG)) {
    if (t[0] === "<li") items += depth === 0 ? 1 : 0;
    else if (t[0] !== "</li") depth += t[1] ? -1 : 1;
  }
  return items === 1 && !m[3].startsWith("<li>\n<p>") ? { head: m[1], li: m[3], end: m[4] } : null;
}

// The list after `g` grew to `text`: the items that ended since are parsed once, the one being
// written again; null when one of them is not an item of this list alone.
function growList(g: ListGrowth, text: string): ListGrowth | null {
  const starts = itemStarts(text, g.start, g.marker);
  const items = starts.length > 1 ? [...g.items] : g.items;
  for (let k = 0; k + 1 < starts.length; k++) {
    const item = itemHtml(text.slice(starts[k], starts[k + 1] - 1), false);
    if (!item) return null;
    items.push(item.li);
  }
  const start = starts[starts.length - 1];
  const last = itemHtml(text.slice(start), true);
  return last ? { ...g, items, start, last: last.li } : null;
}

function splitRows(body: string): string[] {
  return body === "" ? [] : body.split(/(?=<tr>\n)/);
}

// Where the last complete line of a block ends: its end when `ended` (the answer goes on after
// it), else its last line break (-1 when there is none).
function completeEnd(text: string, ended: boolean): number {
  return ended ? text.length : text.lastIndexOf("\n");
}

// Lines prepared one at a time, each with its line break; null when one of them is not local.
function preparedLines(lines: readonly string[]): string[] | null {
  const out: string[] = [];
  for (const line of lines) {
    if (!lineLocal(line)) return null;
    out.push(prepareText(line) + "\n");
  }
  return out;
}

// What a freshly parsed block offers for growing: an unclosed fence at its start with nothing
// after it, or a table whose every line is a row. `ended`: the block's last line has ended.
export function growing(text: string, html: string, ended: boolean): Growing | null {
  if (OPEN_FENCE.test(text)) {
    const nl = text.indexOf("\n");
    const m = CODE_SHELL.exec(html);
    if (nl < 0 || !m || !lineLocal(text.slice(0, nl).replace(OPEN_FENCE, ""))) return null;
    const raw = text.slice(nl + 1).split("\n");
    const last = raw.pop() as string;
    const lines = preparedLines(raw);
    if (!lines || CLOSES.test(last)) return null;
    const g = { kind: "code" as const, shell: m[1], lines, count: lines.length, last: prepareText(last), done: text.length - last.length };
    return codeViewHtml(g) === html ? g : null;
  }
  if (ROW.test(text)) {
    const m = TABLE.exec(html);
    if (!m) return null;
    const lines = text.split("\n");
    let rows = splitRows(m[2]);
    if (rows.length !== lines.length - 2 || !lines.every((l) => ROW.test(l) && lineLocal(l))) return null;
    // The row being written is left out until its line ends; the head's two lines must be whole.
    const done = completeEnd(text, ended);
    if (done < text.length) rows = rows.slice(0, -1);
    if ((done < text.length ? lines.length - 1 : lines.length) < 2) return null;
    const preparedHead = lines.slice(0, 2).map(prepareText).join("\n");
    return { kind: "table", preparedHead, head: m[1], rows, end: m[3], done };
  }
  const marker = itemMarker(text.slice(0, 12));
  const list = marker === null ? null : LIST.exec(html);
  if (marker === null || !list) return null;
  const g = growList({ kind: "list", marker, head: list[1], end: list[4], items: [], start: 0, last: "" }, text);
  return g && listHtml(g) === html ? g : null;
}

// The block after `old` grew to `text` (which starts with `old.text`), when that can be had
// without parsing it all again: only the lines that came since are read. `ended`: its last line
// has ended.
export function grow(old: { text: string; grow: Growing }, text: string, ended: boolean): Grown | null {
  const g = old.grow;
  if (g.kind === "list") {
    const list = growList(g, text);
    return list && { grow: list, exact: true };
  }
  if (g.kind === "table") {
    const done = completeEnd(text, ended);
    const exact = done === text.length;
    if (done <= g.done) return { grow: g, exact };
    const added = text.slice(g.done, done).replace(/^\n/, "").split("\n");
    const prepared = added.every((l) => ROW.test(l)) ? preparedLines(added) : null;
    // A row the sentence break splits is no row any more.
    if (!prepared || prepared.some((l) => l.indexOf("\n") < l.length - 1)) return null;
    const m = TABLE.exec(markdownHtml(`${g.preparedHead}\n${prepared.join("").slice(0, -1)}`));
    if (!m) return null;
    const rows = [...g.rows, ...splitRows(m[2])];
    return { grow: { ...g, rows, end: m[3], done }, exact };
  }
  const nl = text.lastIndexOf("\n");
  const last = text.slice(nl + 1);
  if (CLOSES.test(last)) return null;
  let lines = g.lines;
  if (nl + 1 > g.done) {
    const added = preparedLines(text.slice(g.done, nl).split("\n"));
    if (!added) return null;
    // Another view grew the same lines further: this one goes on from its own.
    if (lines.length !== g.count) lines = lines.slice(0, g.count);
    lines.push(...added);
  }
  return { grow: { ...g, lines, count: lines.length, last: prepareText(last), done: nl + 1 }, exact: true };
}

export function growView(g: Growing): { code?: CodeView; rows?: RowsView } {
  if (g.kind === "code") return { code: { shell: g.shell, lines: g.lines, count: g.count, last: g.last } };
  if (g.kind === "list") return { rows: { head: g.head, rows: [...g.items, g.last], list: true } };
  return { rows: { head: g.head, rows: g.rows } };
}
