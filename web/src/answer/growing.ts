// The last block of a streaming answer grows by a token at a time. Two kinds of block can take
// new text without parsing all of it again: a fenced code block whose fence is still open (the
// text is appended to the code) and a table (each row is parsed once its line is complete; the
// row being written shows once it is). Each is checked against what a full parse would give: the
// added text must be free of anything the math rewrite, the sentence break or code protection
// react to, so what came before renders the same.
import { markdownHtml } from "./markdown";
import { breakLine } from "./sentences";

// A code block's element shell and its text, for a view that updates the text in place.
export interface CodeView {
  shell: string;
  text: string;
}

// A table's html up to its body rows and the rows, for a view that replaces changed rows only.
export interface RowsView {
  head: string;
  rows: string[];
}

// A table's rows cover its text up to `done`, the end of its last complete line.
export type Growing =
  | { kind: "code"; shell: string; content: string }
  | { kind: "table"; preparedHead: string; head: string; rows: string[]; end: string; done: number; html: string };

// `exact`: the html is what a whole parse of the text gives (a table's row being written is not
// in it yet).
export interface Grown {
  html: string;
  grow: Growing;
  exact: boolean;
}

const CODE_SHELL = /^(<pre><code(?: class="language-[^"<>]*")?>)([\s\S]*)<\/code><\/pre>\n$/;
const OPEN_FENCE = /^(`{3,}|~{3,})/;
const ANY_FENCE = /^\s{0,3}(`{3,}|~{3,})/m;
const ROW = /^ {0,3}\|/;
const TABLE = /^(<table>\n<thead>\n[\s\S]*?<\/thead>\n<tbody>\n)([\s\S]*)(<\/tbody>\n<\/table>\n?)$/;
// Characters that the math rewrite or code protection react to; text without them passes as is.
const REWRITTEN = /[\\${}√`\r\0]|~~~/;

export function encodeCode(text: string): string {
  return text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;").replaceAll('"', "&quot;");
}

// The text micromark shows for the content of an unclosed fence.
function codeText(content: string): string {
  return content === "" || content.endsWith("\n") ? content : content + "\n";
}

function codeHtml(shell: string, content: string): string {
  return `${shell}${encodeCode(codeText(content))}</code></pre>\n`;
}

// A table without body rows has no body element.
function tableHtml(head: string, rows: string[], end: string): string {
  return rows.length > 0 ? head + rows.join("") + end : head.replace(/<tbody>\n$/, "") + end.replace(/^<\/tbody>\n/, "");
}

function splitRows(body: string): string[] {
  return body === "" ? [] : body.split(/(?=<tr>\n)/);
}

// Where the last complete line of a block ends: its end when `ended` (the answer goes on after
// it), else its last line break (-1 when there is none).
function completeEnd(text: string, ended: boolean): number {
  return ended ? text.length : text.lastIndexOf("\n");
}

// What a freshly parsed block offers for growing: an unclosed fence at its start with nothing
// after it, or a table whose every line is a row. `ended`: the block's last line has ended.
export function growing(text: string, prepared: string, html: string, ended: boolean): Growing | null {
  if (OPEN_FENCE.test(text)) {
    const nl = prepared.indexOf("\n");
    if (nl < 0 || ANY_FENCE.test(text.slice(text.indexOf("\n") + 1))) return null;
    const m = CODE_SHELL.exec(html);
    const content = prepared.slice(nl + 1);
    return m && codeHtml(m[1], content) === html ? { kind: "code", shell: m[1], content } : null;
  }
  if (ROW.test(text)) {
    const m = TABLE.exec(html);
    if (!m) return null;
    const lines = text.split("\n");
    let rows = splitRows(m[2]);
    if (rows.length !== lines.length - 2 || !lines.every((l) => ROW.test(l))) return null;
    // The row being written is left out until its line ends; the head's two lines must be whole.
    const done = completeEnd(text, ended);
    if (done < text.length) rows = rows.slice(0, -1);
    if ((done < text.length ? lines.length - 1 : lines.length) < 2) return null;
    const preparedHead = prepared.split("\n", 2).join("\n");
    return { kind: "table", preparedHead, head: m[1], rows, end: m[3], done, html: tableHtml(m[1], rows, m[3]) };
  }
  return null;
}

// The block after `old` grew to `text` (which starts with `old.text`), when that can be had
// without parsing it all again. `ended`: its last line has ended.
export function grow(old: { text: string; grow: Growing }, text: string, ended: boolean): Grown | null {
  const g = old.grow;
  if (g.kind === "table") {
    const done = completeEnd(text, ended);
    const exact = done === text.length;
    if (done <= g.done) return { html: g.html, grow: g, exact };
    const added = text.slice(g.done, done).replace(/^\n/, "");
    if (REWRITTEN.test(added) || !added.split("\n").every((l) => ROW.test(l))) return null;
    const m = TABLE.exec(markdownHtml(`${g.preparedHead}\n${added}`));
    if (!m) return null;
    const rows = [...g.rows, ...splitRows(m[2])];
    const html = tableHtml(g.head, rows, m[3]);
    return { html, grow: { ...g, rows, end: m[3], done, html }, exact };
  }
  const start = old.text.lastIndexOf("\n") + 1;
  if (start === 0) return null;
  const tail = text.slice(start);
  if (REWRITTEN.test(tail) || ANY_FENCE.test(tail)) return null;
  if (text.includes(",")) {
    const last = old.text.slice(start);
    if (breakLine(last) !== last || !tail.split("\n").every((line) => breakLine(line) === line)) return null;
  }
  const content = g.content + text.slice(old.text.length);
  return { html: codeHtml(g.shell, content), grow: { ...g, content }, exact: true };
}

export function growView(g: Growing): { code?: CodeView; rows?: RowsView } {
  return g.kind === "code" ? { code: { shell: g.shell, text: codeText(g.content) } } : { rows: { head: g.head, rows: g.rows } };
}
