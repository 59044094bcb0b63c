// Turns a growing answer into rendered blocks. Blocks are identified by position and parsed
// again only when their text or the definitions they use change; while an answer streams that is
// the last block alone. A fenced code block still being written is not parsed at all: its new
// text is appended, since nothing typed into an open fence can change what came before.
import { splitMarkdownBlocks } from "./blocks";
import {
  blockContext,
  callTemplate,
  definitionItems,
  definitionsDocument,
  FootnoteNumbers,
  scanBlock,
  stripSection,
  type BlockScan,
  type CallTemplate,
} from "./footnotes";
import { markdownHtml, prepareText } from "./markdown";
import { breakLine } from "./sentences";

// A code block's element shell and its text, for a view that updates the text in place.
export interface CodeView {
  shell: string;
  text: string;
}

export interface BlockView {
  html: string;
  code?: CodeView;
}

export interface AnswerView {
  blocks: BlockView[];
  footnotes: string;
}

interface OpenCode {
  shell: string;
  content: string;
}

interface Entry {
  text: string;
  context: string;
  template: CallTemplate;
  code: OpenCode | null;
  view: BlockView;
}

const CODE_SHELL = /^(<pre><code(?: class="language-[^"<>]*")?>)([\s\S]*)<\/code><\/pre>\n$/;
const OPEN_FENCE = /^(`{3,}|~{3,})/;
const ANY_FENCE = /^\s{0,3}(`{3,}|~{3,})/m;
// Characters that the math rewrite or code protection react to; text without them passes as is.
const REWRITTEN = /[\\${}√`\r\0]|~~~/;

let answers = 0;

export function nextAnswerPrefix(): string {
  answers += 1;
  return `a${answers}-`;
}

export function encodeCode(text: string): string {
  return text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;").replaceAll('"', "&quot;");
}

// The text micromark shows for the content of an unclosed fence.
function codeText(content: string): string {
  return content === "" || content.endsWith("\n") ? content : content + "\n";
}

// An unclosed fence at the block's start, with nothing after it, rendered as a plain code
// element: then later text can be appended without parsing.
function openCode(text: string, prepared: string, html: string): OpenCode | null {
  if (!OPEN_FENCE.test(text)) return null;
  const nl = prepared.indexOf("\n");
  if (nl < 0 || ANY_FENCE.test(text.slice(text.indexOf("\n") + 1))) return null;
  const m = CODE_SHELL.exec(html);
  if (!m) return null;
  const content = prepared.slice(nl + 1);
  return encodeCode(codeText(content)) === m[2] ? { shell: m[1], content } : null;
}

// Whether `text` (the old text plus more) renders as the old open fence plus the added text.
function appendsToCode(old: Entry, text: string): boolean {
  if (!old.code || !text.startsWith(old.text)) return false;
  const start = old.text.lastIndexOf("\n") + 1;
  if (start === 0) return false;
  const tail = text.slice(start);
  if (REWRITTEN.test(tail) || ANY_FENCE.test(tail)) return false;
  if (!text.includes(",")) return true;
  return tail.split("\n").every((line) => breakLine(line) === line) && breakLine(old.text.slice(start)) === old.text.slice(start);
}

function codeView(code: OpenCode): BlockView {
  const text = codeText(code.content);
  return { html: `${code.shell}${encodeCode(text)}</code></pre>\n`, code: { shell: code.shell, text } };
}

export class AnswerRenderer {
  private entries: Entry[] = [];
  private scans: Array<{ text: string; scan: BlockScan }> = [];
  private definitions: Array<{ text: string; items: Map<string, string> } | null> = [];

  constructor(readonly prefix: string = nextAnswerPrefix()) {}

  update(text: string): AnswerView {
    const blocks = splitMarkdownBlocks(text);
    this.entries.length = Math.min(this.entries.length, blocks.length);
    this.scans.length = Math.min(this.scans.length, blocks.length);
    this.definitions.length = Math.min(this.definitions.length, blocks.length);

    const scans = blocks.map((b, i) => this.scan(i, b));
    const items = new Map<string, string>();
    const links = new Map<string, string>();
    blocks.forEach((b, i) => {
      for (const [id, body] of this.defined(i, b, scans[i])) if (!items.has(id)) items.set(id, body);
      for (const [label, line] of scans[i].linkDefs) if (!links.has(label)) links.set(label, line);
    });
    const footnoteIds = new Set(items.keys());

    const numbers = new FootnoteNumbers(this.prefix);
    const views = blocks.map((b, i) => {
      const entry = this.render(i, b, blockContext(scans[i], b, footnoteIds, links));
      if (entry.template.ids.length === 0) return entry.view;
      return { html: numbers.fill(entry.template) };
    });
    return { blocks: views, footnotes: numbers.list(items) };
  }

  private scan(i: number, text: string): BlockScan {
    const old = this.scans[i];
    if (old && old.text === text) return old.scan;
    const scan = scanBlock(text);
    this.scans[i] = { text, scan };
    return scan;
  }

  private defined(i: number, text: string, scan: BlockScan): Map<string, string> {
    if (scan.footnoteDefs.length === 0) {
      this.definitions[i] = null;
      return new Map();
    }
    const old = this.definitions[i];
    if (old && old.text === text) return old.items;
    const html = markdownHtml(prepareText(definitionsDocument(scan, text)), this.prefix);
    const items = definitionItems(html, this.prefix);
    this.definitions[i] = { text, items };
    return items;
  }

  private render(i: number, text: string, context: string): Entry {
    const old = this.entries[i];
    if (old && old.text === text && old.context === context) return old;
    let entry: Entry;
    if (old && context === "" && old.context === "" && appendsToCode(old, text)) {
      const code = { shell: old.code!.shell, content: old.code!.content + text.slice(old.text.length) };
      const view = codeView(code);
      entry = { text, context, code, view, template: { parts: [view.html], ids: [] } };
    } else {
      const prepared = prepareText(context ? `${context}\n\n${text}` : text);
      const html = stripSection(markdownHtml(prepared, this.prefix));
      const code = context === "" ? openCode(text, prepared, html) : null;
      const template = callTemplate(html, this.prefix);
      entry = { text, context, code, template, view: code ? codeView(code) : { html } };
    }
    this.entries[i] = entry;
    return entry;
  }
}
