// The last block of a streaming answer grows by a token at a time. Two kinds of block can take
// new text without parsing all of it again: a fenced code block whose fence is still open (the
// text is appended to the code) and a table (only the rows from the last one on are parsed).
// Each is checked against what a full parse would give: the added text must be free of anything
// the math rewrite, the sentence break or code protection react to, so what came before renders
// the same.
import { startsWithText } from "./blocks";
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

export type Growing =
  | { kind: "code"; shell: string; content: string }
  | { kind: "table"; preparedHead: string; head: string; rows: string[]; end: string };

export interface Grown {
  html: string;
  grow: Growing;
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

function splitRows(body: string): string[] {
  return body === "" ? [] : body.split(/(?=<tr>\n)/);
}

// What a freshly parsed block offers for growing: an unclosed fence at its start with nothing
// after it, or a table whose every line is a row.
export function growing(text: string, prepared: string, html: string): Growing | null {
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
    if (lines.at(-1) === "") lines.pop();
    const rows = splitRows(m[2]);
    if (rows.length !== lines.length - 2 || !lines.every((l) => ROW.test(l))) return null;
    const preparedHead = prepared.split("\n", 2).join("\n");
    return { kind: "table", preparedHead, head: m[1], rows, end: m[3] };
  }
  return null;
}

// The block after `old` grew to `text`, when that can be had without parsing it all again.
export function grow(old: { text: string; grow: Growing }, text: string): Grown | null {
  if (!startsWithText(text, old.text)) return null;
  const start = old.text.lastIndexOf("\n") + 1;
  if (start === 0) return null;
  const tail = text.slice(start);
  if (REWRITTEN.test(tail)) return null;
  const g = old.grow;
  if (g.kind === "code") {
    if (ANY_FENCE.test(tail)) return null;
    if (text.includes(",")) {
      const last = old.text.slice(start);
      if (breakLine(last) !== last || !tail.split("\n").every((line) => breakLine(line) === line)) return null;
    }
    const content = g.content + text.slice(old.text.length);
    return { html: codeHtml(g.shell, content), grow: { ...g, content } };
  }
  const lines = tail.split("\n");
  if (lines.at(-1) === "") lines.pop();
  if (lines.length === 0 || !lines.every((l) => ROW.test(l))) return null;
  const kept = old.text.slice(0, start).split("\n").length - 3;
  if (kept < 0 || kept > g.rows.length) return null;
  const m = TABLE.exec(markdownHtml(`${g.preparedHead}\n${tail}`));
  if (!m) return null;
  const rows = [...g.rows.slice(0, kept), ...splitRows(m[2])];
  return { html: g.head + rows.join("") + m[3], grow: { ...g, rows, end: m[3] } };
}

export function growView(g: Growing): { code?: CodeView; rows?: RowsView } {
  return g.kind === "code" ? { code: { shell: g.shell, text: codeText(g.content) } } : { rows: { head: g.head, rows: g.rows } };
}
