// Turns a growing answer into rendered blocks. Blocks are identified by position and parsed
// again only when their text or the definitions they use change; while an answer streams that is
// the last block alone, and an open code block or a table in it grows without a full parse.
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
  type FootnoteItem,
} from "./footnotes";
import { grow, growing, growView, type CodeView, type Growing, type RowsView } from "./growing";
import { markdownHtml, prepareText } from "./markdown";

export interface BlockView {
  html: string;
  code?: CodeView;
  rows?: RowsView;
}

export interface AnswerView {
  blocks: BlockView[];
  footnotes: FootnoteItem[];
  prefix: string;
}

interface Entry {
  text: string;
  context: string;
  template: CallTemplate;
  grow: Growing | null;
  view: BlockView;
}

let answers = 0;

export function nextAnswerPrefix(): string {
  answers += 1;
  return `a${answers}-`;
}

export class AnswerRenderer {
  private entries: Entry[] = [];
  private scans: Array<{ text: string; scan: BlockScan }> = [];
  private definitions: Array<{ text: string; items: Map<string, CallTemplate> } | null> = [];

  constructor(readonly prefix: string = nextAnswerPrefix()) {}

  update(text: string): AnswerView {
    const blocks = splitMarkdownBlocks(text);
    this.entries.length = Math.min(this.entries.length, blocks.length);
    this.scans.length = Math.min(this.scans.length, blocks.length);
    this.definitions.length = Math.min(this.definitions.length, blocks.length);

    const scans = blocks.map((b, i) => this.scan(i, b));
    const items = new Map<string, CallTemplate>();
    const links = new Map<string, string>();
    blocks.forEach((b, i) => {
      for (const [id, body] of this.defined(i, b, scans[i])) if (!items.has(id)) items.set(id, body);
      for (const [label, line] of scans[i].linkDefs) if (!links.has(label)) links.set(label, line);
    });
    const footnoteIds = new Set(items.keys());

    const numbers = new FootnoteNumbers(this.prefix);
    const bodies = new Map<string, string>();
    const views = blocks.map((b, i) => {
      const entry = this.render(i, b, blockContext(scans[i], b, footnoteIds, links));
      const view = entry.template.ids.length === 0 ? entry.view : { html: numbers.fill(entry.template) };
      // Calls inside definitions count where the definitions stand, as in one parsed document.
      for (const [id, body] of this.definitions[i]?.items ?? []) {
        if (items.get(id) === body) bodies.set(id, numbers.fill(body));
      }
      return view;
    });
    return { blocks: views, footnotes: numbers.list(bodies), prefix: this.prefix };
  }

  private scan(i: number, text: string): BlockScan {
    const old = this.scans[i];
    if (old && old.text === text) return old.scan;
    const scan = scanBlock(text);
    this.scans[i] = { text, scan };
    return scan;
  }

  private defined(i: number, text: string, scan: BlockScan): Map<string, CallTemplate> {
    if (scan.footnoteDefs.length === 0) {
      this.definitions[i] = null;
      return new Map();
    }
    const old = this.definitions[i];
    if (old && old.text === text) return old.items;
    const html = markdownHtml(prepareText(definitionsDocument(scan, text)), this.prefix);
    const items = new Map<string, CallTemplate>();
    for (const [id, body] of definitionItems(html, this.prefix)) items.set(id, callTemplate(body, this.prefix));
    this.definitions[i] = { text, items };
    return items;
  }

  private render(i: number, text: string, context: string): Entry {
    const old = this.entries[i];
    if (old && old.text === text && old.context === context) return old;
    let entry: Entry | null = null;
    if (old?.grow && context === "" && old.context === "") {
      const grown = grow({ text: old.text, grow: old.grow }, text);
      if (grown) {
        const view = { html: grown.html, ...growView(grown.grow) };
        entry = { text, context, grow: grown.grow, view, template: { parts: [grown.html], ids: [] } };
      }
    }
    if (!entry) {
      const prepared = prepareText(context ? `${context}\n\n${text}` : text);
      const html = stripSection(markdownHtml(prepared, this.prefix));
      const g = context === "" ? growing(text, prepared, html) : null;
      const template = callTemplate(html, this.prefix);
      entry = { text, context, grow: g, template, view: g ? { html, ...growView(g) } : { html } };
    }
    this.entries[i] = entry;
    return entry;
  }
}
