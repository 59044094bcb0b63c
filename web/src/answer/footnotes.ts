// Footnotes and reference links across separately rendered blocks. A block is parsed with the
// definitions it uses put in front of it (footnotes as content-free stand-ins, so a definition
// that grows never makes its citing blocks parse again); its footnote calls are then numbered
// in order of first call across the whole answer, and the definitions are rendered once, as one
// list after the last block.
import { normalizeIdentifier } from "micromark-util-normalize-identifier";
import { sanitizeUri } from "micromark-util-sanitize-uri";
import { encodeCode } from "./growing";
import { renderMarkdown } from "./markdown";
import { noteTailHtml } from "./prose";
import { EMPTY, step, type Structure } from "./structure";

// A label holds no white space and no unescaped bracket, so a scan ends at the next "[".
const FOOTNOTE_CALL = /\[\^([^\]\s[]{1,999})\](?!:)/g;
const LINK_DEF = /^ {0,3}\[((?:[^[\]\\]|\\.)+)\]:[ \t]*\S/;
const BRACKETS = /\[((?:[^[\]\\\n]|\\.){1,999})\]/g;
// Ends the definitions put in front of a block: a paragraph of its own, taken out of the html
// again, so a block that starts indented is not read as their continuation, and the parser's
// html writer does not drop the line breaks of code that would follow definitions alone.
const STUB_END = "\uFFFF";
export const STUB_END_HTML = "<p>\uFFFF</p>";

// What one block defines, and (worked out only once the answer defines something) what it may
// call. Calls and bracketed labels are candidates: the parser decides which of them are real.
export interface BlockScan {
  footnoteDefs: string[];
  // Every line of the block belongs to a footnote definition at its top.
  notesOnly?: boolean;
  linkDefs: Array<readonly [string, string]>;
  calls?: { footnotes: string[]; labels: string[] };
}

// The id micromark gives a footnote label in its addresses.
export function footnoteId(label: string): string {
  return sanitizeUri(normalizeIdentifier(label).toLowerCase());
}

function linkLabel(label: string): string {
  return normalizeIdentifier(label);
}

export function scanBlock(text: string): BlockScan {
  const scan: BlockScan = { footnoteDefs: [], linkDefs: [] };
  if (!text.includes("]:")) return scan;
  let s: Structure = EMPTY;
  // Link definitions lead a paragraph: they cannot interrupt one.
  let leading = false;
  let notes = true;
  for (const line of text.split("\n")) {
    const r = step(s, line);
    s = r.next;
    notes &&= s.stack[0]?.kind === "note" && (r.joins || (r.notes?.length ?? 0) > 0);
    scan.footnoteDefs.push(...(r.notes ?? []));
    if (r.starts) leading = true;
    if (s.leaf?.kind !== "para") {
      leading = false;
      continue;
    }
    const link = leading ? LINK_DEF.exec(s.leaf.last) : null;
    const last = leading && !link ? scan.linkDefs.at(-1) : undefined;
    if (link && !link[1].startsWith("^") && isDefinition(s.leaf.last)) scan.linkDefs.push([linkLabel(link[1]), s.leaf.last]);
    // A title on the line after its definition's address.
    else if (last && isDefinition(`${last[1]}\n${s.leaf.last}`)) scan.linkDefs[scan.linkDefs.length - 1] = [last[0], `${last[1]}\n${s.leaf.last}`];
    else leading = false;
  }
  scan.notesOnly = notes && scan.footnoteDefs.length > 0;
  return scan;
}

// Whether a line that looks like a link definition is one: the parser draws nothing of it. One
// whose title is still being written ('[d]: https://x "The ti') is a paragraph until the title
// closes; put in front of the blocks that call it, it drew there as text.
function isDefinition(line: string): boolean {
  return renderMarkdown(line) === "";
}

function calls(scan: BlockScan, text: string): { footnotes: string[]; labels: string[] } {
  if (!scan.calls) {
    const footnotes: string[] = [];
    const labels: string[] = [];
    if (text.includes("[")) {
      for (const m of text.matchAll(FOOTNOTE_CALL)) footnotes.push(m[1]);
      for (const m of text.matchAll(BRACKETS)) if (!m[1].startsWith("^")) labels.push(linkLabel(m[1]));
    }
    scan.calls = { footnotes, labels };
  }
  return scan.calls;
}

// The definitions a block needs in front of it, given what the answer defines.
export function blockContext(
  scan: BlockScan,
  text: string,
  footnotes: ReadonlySet<string>,
  links: ReadonlyMap<string, string>,
): string {
  if (footnotes.size === 0 && links.size === 0) return "";
  const found = calls(scan, text);
  const lines: string[] = [];
  const ids = new Set<string>();
  for (const label of found.footnotes) {
    const id = footnoteId(label);
    if (!footnotes.has(id) || ids.has(id)) continue;
    ids.add(id);
    lines.push(`[^${label}]: .`);
  }
  const labels = new Set<string>();
  for (const label of found.labels) {
    const def = links.get(label);
    if (def === undefined || labels.has(label)) continue;
    labels.add(label);
    lines.push(def);
  }
  if (lines.length > 0) lines.push(STUB_END);
  return lines.join("\n\n");
}

// The mini document that renders a block's footnote definitions: one call of each, then the block.
export function definitionsDocument(scan: BlockScan, text: string): string {
  return scan.footnoteDefs.map((l) => `[^${l}]`).join(" ") + "\n\n" + text;
}

const SECTION = '<section data-footnotes="" class="footnotes">';
const CALL_MARK = "<\u0001call>";
const BACKREF_MARK = "<\u0001back>";
const TAIL_MARK = "<\u0001tail>";
const BACKREF = '<a href="#[^"]*" data-footnote-backref=""[^>]*>↩(?:<sup>\\d+</sup>)?</a>';
// All of an item's back-links: the mini document may call a note more than once.
const BACKREFS = new RegExp(`${BACKREF}(?: ${BACKREF})*`);

export function stripSection(html: string): string {
  const at = html.lastIndexOf(SECTION);
  return at < 0 ? html : html.slice(0, at).replace(/\n$/, "");
}

// The items of a rendered footnote section by id, each with a mark where its back-links go.
export function definitionItems(html: string, prefix: string): Map<string, string> {
  const items = new Map<string, string>();
  const at = html.lastIndexOf(SECTION);
  if (at < 0) return items;
  const open = `<li id="${prefix}fn-`;
  const pieces = html.slice(at).split(open).slice(1);
  for (const piece of pieces) {
    const q = piece.indexOf('">');
    const id = piece.slice(0, q);
    const body = piece.slice(q + 2, piece.lastIndexOf("</li>"));
    items.set(id, body.replace(BACKREFS, BACKREF_MARK));
  }
  return items;
}

// How a definition's body ends when its last block is a paragraph: its back-links, then the close.
const PARAGRAPH_END = ` ${BACKREF_MARK}</p>\n`;

// A definition's body with a mark at the end of its last paragraph, before its back-links, where
// text not parsed yet goes; null when the body does not end in a paragraph.
export function withTail(body: CallTemplate): CallTemplate | null {
  const end = PARAGRAPH_END;
  const last = body.parts[body.parts.length - 1];
  if (!last.endsWith(end)) return null;
  return { ids: body.ids, parts: [...body.parts.slice(0, -1), last.slice(0, -end.length) + TAIL_MARK + end] };
}

// The body of a note of the one word `word`, with the mark in its place: a first word being
// written shows there as text. Null when the body is not that one paragraph.
export function wordTail(body: CallTemplate, word: string): CallTemplate | null {
  const end = PARAGRAPH_END;
  const last = body.parts[body.parts.length - 1];
  if (body.ids.length > 0 || !last.endsWith(`<p>${word}${end}`)) return null;
  return { ids: [], parts: [last.slice(0, -(word.length + end.length)) + TAIL_MARK + end] };
}

// Anything that may start an inline construct, an entity, an autolink or math, or a line break.
const NOT_PLAIN = /[\\`*_~[\]!<>&|@$\n\r\0\t\v\f]|www|http/i;

// Where a definition being written may be cut before its first sentence ends: after its first
// word, when what follows shows as text the same as parsed. -1 when there is no such place.
export function plainCut(text: string, from: number): number {
  let at = from;
  while (text[at] === " ") at++;
  while (at < text.length && text[at] !== " " && text[at] !== "\n") at++;
  return at >= text.length || NOT_PLAIN.test(text.slice(at)) ? -1 : at;
}

// A block's html cut at its footnote calls, and the ids called, in order. `labels`: the calls'
// labels as written, when the block was parsed as if every note it calls were defined; a call
// of a note that is not is then its text.
export interface CallTemplate {
  parts: string[];
  ids: string[];
  labels?: string[];
}

// Labels whose call, when the note is not defined, is its own text whatever the definitions: no
// mark in them that could pair with one outside.
const PLAIN_LABEL = /^[A-Za-z0-9-]{1,99}$/;

// The labels of a block's calls in order, when the block parses the same with or without the
// notes defined apart from the calls themselves; else null.
export function plainCalls(text: string): string[] | null {
  if (!text.includes("[^")) return null;
  const labels: string[] = [];
  let rest = "";
  let at = 0;
  for (const m of text.matchAll(FOOTNOTE_CALL)) {
    // Not defined, a call followed by a destination is a link.
    if (!PLAIN_LABEL.test(m[1]) || text[m.index + m[0].length] === "(") return null;
    rest += text.slice(at, m.index);
    at = m.index + m[0].length;
    labels.push(m[1]);
  }
  rest += text.slice(at);
  return labels.length > 0 && !rest.includes("[") && !rest.includes("]") ? labels : null;
}

export function callTemplate(html: string, prefix: string): CallTemplate {
  const ids: string[] = [];
  const call = new RegExp(
    `<sup><a href="#${prefix}fn-([^"]*)" id="${prefix}fnref-[^"]*" data-footnote-ref="" aria-describedby="[^"]*">\\d+</a></sup>`,
    "g",
  );
  const marked = html.replace(call, (_, id: string) => {
    ids.push(id);
    return CALL_MARK;
  });
  return { parts: ids.length ? marked.split(CALL_MARK) : [html], ids };
}

// Numbers in order of first call across the answer, and counts calls per id for unique ids.
export class FootnoteNumbers {
  readonly order: string[];
  readonly counts: Map<string, number>;

  // Numbering may go on from where an earlier fill left it: `order` and `counts` are copied.
  constructor(
    readonly prefix: string,
    order: readonly string[] = [],
    counts: ReadonlyMap<string, number> = new Map(),
  ) {
    this.order = [...order];
    this.counts = new Map(counts);
  }

  // `defined`: the notes the answer defines; a call of another one shows as its text.
  fill(t: CallTemplate, defined?: ReadonlySet<string>): string {
    if (t.ids.length === 0) return t.parts[0];
    let out = t.parts[0];
    t.ids.forEach((id, i) => {
      if (t.labels && defined && !defined.has(id)) {
        out += `[^${t.labels[i]}]` + t.parts[i + 1];
        return;
      }
      const seen = (this.counts.get(id) ?? 0) + 1;
      this.counts.set(id, seen);
      if (seen === 1) this.order.push(id);
      const n = this.order.indexOf(id) + 1;
      const p = this.prefix;
      out +=
        `<sup><a href="#${p}fn-${id}" id="${p}fnref-${id}${seen > 1 ? "-" + seen : ""}" data-footnote-ref="" ` +
        `aria-describedby="${p}footnote-label">${n}</a></sup>` +
        t.parts[i + 1];
    });
    return out;
  }

  // The one list after the answer: called definitions in number order with a back-link per call.
  // Items are apart, so a definition that grows re-renders its own item only. `tails`: the text
  // not parsed yet of a definition being written, by id. `kept`: the items of the last list, so
  // an item made from the same parts is the same object, and one whose tail grew keeps its html
  // around the tail.
  list(items: ReadonlyMap<string, string>, tails: ReadonlyMap<string, string> = new Map(), kept?: KeptItems): FootnoteItem[] {
    const p = this.prefix;
    return this.order.map((id, index) => {
      const count = this.counts.get(id) ?? 1;
      const body = items.get(id) ?? "";
      const text = tails.get(id);
      const was = kept?.get(id);
      const same = was !== undefined && was.body === body && was.count === count && was.index === index;
      if (same && was.text === text) return was.item;
      let item: FootnoteItem;
      if (same && was.item.tail) item = tailed(was.item.id, was.item.tail.head, text ?? "", was.item.tail.foot);
      else {
        const back = Array.from({ length: count }, (_, r) => {
          const k = r + 1;
          const suffix = k > 1 ? "-" + k : "";
          return (
            `<a href="#${p}fnref-${id}${suffix}" data-footnote-backref="" aria-label="Back to reference ${index + 1}${suffix}" ` +
            `class="data-footnote-backref">↩${k > 1 ? `<sup>${k}</sup>` : ""}</a>`
          );
        }).join(" ");
        const html = body.replace(BACKREF_MARK, back);
        const at = html.indexOf(TAIL_MARK);
        item = at < 0 ? { id: `${p}fn-${id}`, html } : tailed(`${p}fn-${id}`, html.slice(0, at), text ?? "", html.slice(at + TAIL_MARK.length));
      }
      kept?.set(id, { body, count, index, text, item });
      return item;
    });
  }
}

// An item whose text not parsed yet shows as text between `head` and `foot`.
function tailed(id: string, head: string, text: string, foot: string): FootnoteItem {
  const html = noteTailHtml(text) ?? encodeCode(text);
  return { id, html: head + html + foot, tail: { head, text, html, foot } };
}

// The items of a list by id, with what each was made from.
export type KeptItems = Map<string, { body: string; count: number; index: number; text: string | undefined; item: FootnoteItem }>;

export interface FootnoteItem {
  id: string;
  html: string;
  // An item being written: its html is `head`, then `text` read as the end of the note (`html`),
  // then `foot`.
  tail?: { head: string; text: string; html: string; foot: string };
}
