// The last block of a streaming answer grows by a token at a time. Two kinds of block can take
// new text without parsing all of it again: a fenced code block whose fence is still open (each
// line's text is added to the code once) and a table (each row is parsed once its line is
// complete; the row being written shows once it is). Lines are prepared for parsing one at a
// time, which gives what preparing the whole text gives while every complete line keeps what it
// opens to itself (see lineLocal); any other text is parsed whole.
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

// A table's html up to its body rows and the rows, for a view that replaces changed rows only.
export interface RowsView {
  head: string;
  rows: string[];
}

// `done`: where the block's complete lines end in its text (past the last line break for code,
// at the end of the last complete row for a table).
export type Growing =
  | ({ kind: "code"; done: number } & CodeView)
  | { kind: "table"; preparedHead: string; head: string; rows: string[]; end: string; done: number };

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
  return null;
}

// The block after `old` grew to `text` (which starts with `old.text`), when that can be had
// without parsing it all again: only the lines that came since are read. `ended`: its last line
// has ended.
export function grow(old: { text: string; grow: Growing }, text: string, ended: boolean): Grown | null {
  const g = old.grow;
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
  return g.kind === "code" ? { code: { shell: g.shell, lines: g.lines, count: g.count, last: g.last } } : { rows: { head: g.head, rows: g.rows } };
}
