// The last block of a streaming answer grows by a token at a time. Three kinds of block can take
// new text without parsing all of it again: a fenced code block whose fence is still open (each
// line's text is added to the code once, and the fence that closes it adds nothing), a table
// (each row is parsed once its line is complete, the row being written with the head alone) and
// a list (each item is parsed on its own, in the list's looseness; the item being written is
// parsed again as it grows). Lines are prepared for parsing one at a time, which gives what
// preparing the whole text gives while every complete line keeps what it opens to itself (see
// lineLocal); any other text is parsed whole. Every view is what a whole parse gives.
import { listHtml as parseList, markdownHtml, prepareText } from "./markdown";
import { lineLocal, textLocal } from "./math";
import { closesFence } from "./structure";

// A code block's element shell and its text, for a view that adds to the text in place. The
// complete lines are `lines[0, count)`; `lines` only ever grows, and what lies past `count`
// belongs to later views of the same block. `last` is the line being written (empty once the
// fence closed).
export interface CodeView {
  shell: string;
  lines: string[];
  count: number;
  last: string;
  // The fence closed: the parser writes no line break after the block then.
  closed?: boolean;
}

// A table's html up to its body rows and the rows, or a list's opening tag and its items, for a
// view that replaces changed rows only.
export interface RowsView {
  head: string;
  rows: string[];
  list?: boolean;
}

// `done`: where the block's complete lines end in its text (past the last line break for code,
// at the end of the last complete row for a table). A code block's `fence` is its opening run,
// `raw` whether every line prepared is the line as written (the text a closed fence shows), and
// `closed` whether the block's last line closed it. A table's `partial` is the row being written.
export type Growing =
  | ({ kind: "code"; done: number; fence: string; raw: boolean; closed: boolean } & CodeView)
  | { kind: "table"; preparedHead: string; head: string; rows: string[]; partial: string | null; end: string; done: number }
  | ListGrowth;

// An item of a list being written that no longer changes: where its text lies in the block, and
// its html in a tight list and in a loose one (null until needed).
interface ListItem {
  from: number;
  to: number;
  tight: string | null;
  loose: string | null;
}

// A list whose items are parsed one at a time: `items` are those before the one being written,
// which starts at `start` and shows as `last`. `marker` is the item marker of its kind (a bullet
// character, or an ordered item's delimiter). `loose`: an item so far separates its blocks, or
// itself from the next, by a blank line, so every item's paragraphs are wrapped.
export interface ListGrowth {
  kind: "list";
  marker: string;
  head: string;
  end: string;
  items: ListItem[];
  loose: boolean;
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
  return `${v.shell}${encodeCode(codeText(v.lines.slice(0, v.count), v.last))}</code></pre>${v.closed ? "" : "\n"}`;
}

// A table without body rows has no body element.
function tableHtml(head: string, rows: readonly string[], end: string): string {
  return rows.length > 0 ? head + rows.join("") + end : head.replace(/<tbody>\n$/, "") + end.replace(/^<\/tbody>\n/, "");
}

function tableRows(g: Extract<Growing, { kind: "table" }>): string[] {
  return g.partial === null ? g.rows : [...g.rows, g.partial];
}

export function rowsHtml(g: Extract<Growing, { kind: "table" }>): string {
  return tableHtml(g.head, tableRows(g), g.end);
}

function listItems(g: ListGrowth): string[] {
  return [...g.items.map((it) => (g.loose ? it.loose : it.tight) ?? ""), g.last];
}

export function listHtml(g: ListGrowth): string {
  return g.head + listItems(g).join("") + g.end;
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

// The items at the top of a list's body, each with the line break after it.
function topItems(body: string): string[] | null {
  const items: string[] = [];
  let depth = 0;
  let from = 0;
  for (const t of body.matchAll(LIST_TAG)) {
    if (t[0] === "<li") {
      if (depth === 0) from = t.index;
      depth++;
    } else if (t[0] === "</li") {
      depth--;
      if (depth === 0) {
        const end = body.indexOf(">", t.index) + 1;
        items.push(body.slice(from, body[end] === "\n" ? end + 1 : end));
      }
    }
  }
  return depth === 0 ? items : null;
}

const STAND_IN = new Set(["<li>x</li>\n", "<li>\n<p>x</p>\n</li>\n"]);

// One list item's text parsed on its own in a list of its kind, between stand-in items: one
// `after` it ends the item as the next item would (and shows whether it makes the list loose),
// one before it and a blank line make the list loose. Null when it does not parse as one item of
// that list.
function parseItem(text: string, g: Pick<ListGrowth, "marker">, before: boolean, after: boolean): { li: string; loose: boolean } | null {
  const stand = g.marker === "." || g.marker === ")" ? `1${g.marker} x` : `${g.marker} x`;
  const parsed = parseList(`${before ? stand + "\n\n" : ""}${prepareText(text)}${after ? "\n" + stand : ""}`);
  const m = LIST.exec(parsed.html);
  const items = m ? topItems(m[3]) : null;
  const count = 1 + Number(before) + Number(after);
  if (!m || !items || items.length !== count) return null;
  if ((before && !STAND_IN.has(items[0])) || (after && !STAND_IN.has(items[count - 1]))) return null;
  return { li: items[Number(before)], loose: parsed.loose };
}

// The list after `g` grew to `text`: the items that ended since are parsed once, the one being
// written again; null when one of them is not an item of this list alone.
function growList(g: ListGrowth, text: string): ListGrowth | null {
  const starts = itemStarts(text, g.start, g.marker);
  if (starts[0] !== g.start) return null;
  const items = starts.length > 1 ? [...g.items] : g.items;
  let loose = g.loose;
  for (let k = 0; k + 1 < starts.length; k++) {
    const [from, to] = [starts[k], starts[k + 1] - 1];
    // Prepared alone as in place: nothing in it stays open for a later item.
    if (!textLocal(text.slice(from, to))) return null;
    const item = parseItem(text.slice(from, to), g, false, true);
    if (!item) return null;
    items.push({ from, to, tight: item.loose ? null : item.li, loose: item.loose ? item.li : null });
    loose ||= item.loose;
  }
  const start = starts[starts.length - 1];
  const last = parseItem(text.slice(start), g, loose, false);
  if (!last) return null;
  // Its own blank lines make the list loose (its parse already reads it so).
  loose ||= last.loose;
  if (loose) {
    for (const it of items) {
      if (it.loose !== null) continue;
      const item = parseItem(text.slice(it.from, it.to), g, true, true);
      if (!item) return null;
      it.loose = item.li;
    }
  }
  return { ...g, items, loose, start, last: last.li };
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

// The row being written of a table, parsed with the table's head; null when it is no row.
function partialRow(preparedHead: string, line: string): string | null {
  if (line === "") return null;
  if (!ROW.test(line)) return null;
  const m = TABLE.exec(markdownHtml(`${preparedHead}\n${prepareText(line)}`));
  const rows = m ? splitRows(m[2]) : [];
  return rows.length === 1 ? rows[0] : null;
}

// Whether a code block's last line closes its fence.
function closing(line: string, fence: string): boolean {
  const lead = /^ {0,3}/.exec(line)?.[0].length ?? 0;
  return closesFence(line.slice(lead), { mark: fence[0], size: fence.length });
}

// What a freshly parsed block offers for growing: an unclosed fence at its start with nothing
// after it, a table whose every line is a row, or a list. `ended`: the block's last line has
// ended.
export function growing(text: string, html: string, ended: boolean): Growing | null {
  const fence = OPEN_FENCE.exec(text);
  if (fence) {
    const nl = text.indexOf("\n");
    const m = CODE_SHELL.exec(html);
    if (nl < 0 || !m || !lineLocal(text.slice(0, nl).replace(OPEN_FENCE, ""))) return null;
    const raw = text.slice(nl + 1).split("\n");
    const last = raw.pop() as string;
    const lines = preparedLines(raw);
    if (!lines || CLOSES.test(last)) return null;
    const g = {
      kind: "code" as const,
      shell: m[1],
      lines,
      count: lines.length,
      last: prepareText(last),
      done: text.length - last.length,
      fence: fence[1],
      raw: lines.every((l, k) => l === raw[k] + "\n"),
      closed: false,
    };
    return codeViewHtml(g) === html ? g : null;
  }
  if (ROW.test(text)) {
    const m = TABLE.exec(html);
    if (!m) return null;
    const lines = text.split("\n");
    const rows = splitRows(m[2]);
    if (rows.length !== lines.length - 2 || !lines.every((l) => ROW.test(l) && lineLocal(l))) return null;
    // The row being written is parsed apart; the head's two lines must be whole.
    const done = completeEnd(text, ended);
    const open = done < text.length;
    if ((open ? lines.length - 1 : lines.length) < 2) return null;
    const preparedHead = lines.slice(0, 2).map(prepareText).join("\n");
    return { kind: "table", preparedHead, head: m[1], rows: open ? rows.slice(0, -1) : rows, partial: open ? rows[rows.length - 1] : null, end: m[3], done };
  }
  const marker = itemMarker(text.slice(0, 12));
  const list = marker === null ? null : LIST.exec(html);
  if (marker === null || !list) return null;
  const g = growList({ kind: "list", marker, head: list[1], end: list[4], items: [], loose: false, start: 0, last: "" }, text);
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
    let next = g;
    if (done > g.done) {
      const added = text.slice(g.done, done).replace(/^\n/, "").split("\n");
      const prepared = added.every((l) => ROW.test(l)) ? preparedLines(added) : null;
      // A row the sentence break splits is no row any more.
      if (!prepared || prepared.some((l) => l.indexOf("\n") < l.length - 1)) return null;
      const m = TABLE.exec(markdownHtml(`${g.preparedHead}\n${prepared.join("").slice(0, -1)}`));
      if (!m) return null;
      next = { ...g, rows: [...g.rows, ...splitRows(m[2])], end: m[3], done };
    }
    const line = done < text.length ? text.slice(done + 1) : "";
    const partial = line === "" ? null : partialRow(g.preparedHead, line);
    if (line !== "" && partial === null) return null;
    if (partial !== next.partial) next = { ...next, partial };
    return { grow: next, exact: true };
  }
  if (g.closed) return text === old.text ? { grow: g, exact: g.raw } : null;
  const nl = text.lastIndexOf("\n");
  const last = text.slice(nl + 1);
  // The fence that closes the block: its text is the lines as written, a line being written
  // adds nothing.
  const closes = nl >= 0 && closing(last, g.fence);
  if (!closes && CLOSES.test(last)) return null;
  let lines = g.lines;
  let raw = g.raw;
  if (nl + 1 > g.done) {
    const rawLines = text.slice(g.done, nl).split("\n");
    const added = preparedLines(rawLines);
    if (!added) return null;
    raw &&= added.every((l, k) => l === rawLines[k] + "\n");
    // Another view grew the same lines further: this one goes on from its own.
    if (lines.length !== g.count) lines = lines.slice(0, g.count);
    lines.push(...added);
  }
  if (closes) return raw ? { grow: { ...g, lines, count: lines.length, last: "", done: nl + 1, raw, closed: true }, exact: true } : null;
  return { grow: { ...g, lines, count: lines.length, last: prepareText(last), done: nl + 1, raw }, exact: true };
}

export function growView(g: Growing): { code?: CodeView; rows?: RowsView } {
  if (g.kind === "code") return { code: { shell: g.shell, lines: g.lines, count: g.count, last: g.last, closed: g.closed } };
  if (g.kind === "list") return { rows: { head: g.head, rows: listItems(g), list: true } };
  return { rows: { head: g.head, rows: tableRows(g) } };
}
