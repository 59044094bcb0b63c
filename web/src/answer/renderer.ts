// Turns a growing answer into rendered blocks. Blocks are identified by position and parsed
// again only when their text or the definitions they use change; while an answer streams that is
// the last block alone, and an open code block, a table or a paragraph in it grows without a full
// parse. A text that only grows is split again from its last block on, so a token costs what it
// adds, not the length of the answer.
import { BlockSplitter, startsWithText } from "./blocks";
import {
  blockContext,
  callTemplate,
  definitionItems,
  definitionsDocument,
  footnoteId,
  FootnoteNumbers,
  withTail,
  wordTail,
  plainCalls,
  plainCut,
  scanBlock,
  stripSection,
  STUB_END_HTML,
  type BlockScan,
  type CallTemplate,
  type FootnoteItem,
  type KeptItems,
} from "./footnotes";
import { codeViewHtml, encodeCode, grow, growing, growView, listHtml, rowsHtml, startsList, type CodeView, type Growing, type RowsView } from "./growing";
import { parseLimitFrom, type LimitState } from "./limits";
import { leavesRunOpen, proseCuts } from "./code";
import { markdownHtml, prepareBetween, prepareText } from "./markdown";
import { growProse, lastBoundary, noteTailHtml, proseBase, proseView, type ProseGrowth, type ProseView } from "./prose";

// A block cut at a cap: the parsed part's html, then the rest as text. `before`: the view this
// one continues (its rest is a start of this one's), when there is one.
export interface PlainView {
  head: string;
  text: string;
  before: PlainView | null;
  // The text added to `before`'s, when known without reading the whole rest.
  added?: string;
}

export interface BlockView {
  html: string;
  code?: CodeView;
  rows?: RowsView;
  prose?: ProseView;
  plain?: PlainView;
}

export interface AnswerView {
  blocks: BlockView[];
  footnotes: FootnoteItem[];
  prefix: string;
}

interface Entry {
  text: string;
  context: string;
  // Whether the view is what a whole parse gives; a growing paragraph's is not.
  exact: boolean;
  template: CallTemplate;
  grow: Growing | ProseGrowth | null;
  view: BlockView;
  // The html of the parsed part of a block cut at a cap.
  cut?: { text: string; html: string };
  // A boundary at which the paragraph could not be grown, so it is not tried again there.
  noProse?: number;
  // The block starts as a list that cannot grow by items, so it grows as a paragraph does.
  noList?: boolean;
  // The text after the parsed part of a block cut at a cap.
  rest?: string;
  // Whether the answer went on after the block when it was rendered.
  ended?: boolean;
  // The part of the block prepared as prose, when code runs of other blocks reach into it.
  between?: string;
}

interface Scan {
  text: string;
  // The part of the text the parser sees.
  parsed: string;
  scan: BlockScan;
  // The labels of its calls when it may be parsed as if they were all defined (see plainCalls);
  // null once such a parse gave other calls than these.
  calls?: string[] | null;
  // Where the scan for the parser's caps stood at the start of the last line.
  last?: LimitState;
  // Whether a fence run in it has no partner in it (see leavesRunOpen).
  runOpen?: boolean;
}

// The definitions a block is parsed with; `labels` when that is as if every note it calls were
// defined while some are not.
interface Context {
  context: string;
  labels: string[] | null;
}

interface Fill {
  template: CallTemplate;
  definitions: Definitions | null;
  key: string;
  view: BlockView;
  bodies: Array<readonly [string, string]>;
  order: string[];
  counts: Map<string, number>;
}

// A footnote definition rendered on its own: the document it was rendered from (the definition
// with stubs for the block's other definitions it calls) and its item's body.
interface DefinitionPart {
  doc: string;
  id: string;
  body: CallTemplate | null;
  // The text after the parsed part of a definition being written.
  tail?: string;
}

// `exact`: every body is what a whole parse gives (the last one being written may not be).
type Definitions = { text: string; items: Map<string, CallTemplate>; tails: Map<string, string>; parts?: DefinitionPart[]; exact: boolean; between?: string };

let answers = 0;

export function nextAnswerPrefix(): string {
  answers += 1;
  return `a${answers}-`;
}

// Text shown plain is laid out in chunks of about this many characters, each on its own, so that
// text added to the last one and the chunks out of sight cost no layout of the rest.
const PLAIN_CHUNK = 4_096;
// A streaming block without a sentence or line end is parsed whole each frame up to this size;
// past it, it shows as text until one comes (any white space is a boundary by then, so only text
// without white space gets this far).
const PARSED_WHOLE = 512;
const WHITE = /\s/;

// Where the chunks of a plain rest end, from `from` (where one starts) on: after the last line
// break in a chunk's reach, else after its last white space, else at the reach (never inside a
// surrogate pair). The last chunk is open: text added later may still go into it.
export function plainChunks(text: string, from = 0): number[] {
  const ends: number[] = [];
  let at = from;
  while (text.length - at > PLAIN_CHUNK) {
    const reach = at + PLAIN_CHUNK;
    let end = at + text.slice(at, reach).lastIndexOf("\n") + 1;
    // Scanned back from the reach: a pattern search of the chunk costs its length every time.
    if (end === at) {
      end = reach;
      while (end > at && !WHITE.test(text[end - 1])) end--;
    }
    if (end === at) {
      const code = text.charCodeAt(reach - 1);
      end = code >= 0xd800 && code <= 0xdbff ? reach - 1 : reach;
    }
    at = end;
    ends.push(at);
  }
  ends.push(text.length);
  return ends;
}

// A block cut at a cap shows its rest as text, keeping its line breaks.
export function plainHtml(text: string): string {
  let html = "";
  let start = 0;
  for (const end of plainChunks(text)) {
    html += `<p class="md-plain">${encodeCode(text.slice(start, end))}</p>`;
    start = end;
  }
  return html;
}

const CODE_OR_TABLE = /^(?:`{3,}|~{3,}| {0,3}\|)/;
const DEFINITION_START = /^ {0,3}\[\^[^\]\s[]{1,999}\]:/;
const DEFINITION_LABEL = /^ {0,3}\[\^([^\]\s[]{1,999})\]:/;
const FOOTNOTE_CALL = /\[\^([^\]\s[]{1,999})\](?!:)/g;
const CONTINUATION = /^(?: {4}|\t)|^[ \t]*[^\s\-+*>#|=~`:<!_\\\d]/;

const FENCE_LINE = /^\s{0,3}(?:`{3,}|~{3,})/m;
// A first word of letters, which starts a paragraph whatever letters follow.
const FIRST_WORD = /^ *([A-Za-z]+)$/;

// The definitions of a block made of them: each from its line on, with its label.
function definitionChunks(text: string): Array<{ label: string; text: string }> {
  const chunks: Array<{ label: string; text: string }> = [];
  for (const line of text.split("\n")) {
    const m = DEFINITION_LABEL.exec(line);
    if (m) chunks.push({ label: m[1], text: line });
    else chunks[chunks.length - 1].text += "\n" + line;
  }
  return chunks;
}

// A block of footnote definitions and their continuation lines draws nothing where it stands.
function definitionsOnly(scan: BlockScan, text: string): boolean {
  if (!scan.notesOnly) return false;
  const lines = text.split("\n");
  return DEFINITION_START.test(lines[0]) && lines.every((l) => DEFINITION_START.test(l) || CONTINUATION.test(l));
}

// The view of a block grown without a parse; its html is only made when asked for.
function grownView(g: Growing): BlockView {
  return {
    get html() {
      return g.kind === "code" ? codeViewHtml(g) : g.kind === "list" ? listHtml(g) : rowsHtml(g);
    },
    ...growView(g),
  };
}

export class AnswerRenderer {
  // The whole text, only read when `update` is handed one.
  private text = "";
  private splitter = new BlockSplitter();
  // The text from `openAt` on: the blocks not yet closed, and what follows them.
  private open = "";
  private openAt = 0;
  // Where the last block ended at the last view, and the text after it.
  private lastEnd = 0;
  private pending = "";
  private starts: number[] = [];
  private blocks: string[] = [];
  private footnotes: FootnoteItem[] = [];
  private last: AnswerView | null = null;
  private entries: Entry[] = [];
  private scans: Scan[] = [];
  private contexts: Array<{ scan: Scan; key: string; settled: boolean; context: Context }> = [];
  private definitions: Array<Definitions | null> = [];
  private fills: Fill[] = [];
  private parts = new Map<string, DefinitionPart>();
  private items: KeptItems = new Map();
  // The block whose text extends what it was at the last update, or -1.
  private grew = -1;

  constructor(readonly prefix: string = nextAnswerPrefix()) {}

  // `streaming`: the answer is still being written, so its last block may show a growing
  // paragraph's newest text unparsed; without it every block is what a whole parse gives.
  update(text: string, streaming = false): AnswerView {
    if (!startsWithText(text, this.text)) this.restart();
    const view = this.add(text.slice(this.text.length), streaming, false);
    // The added text is a slice of `text`: strings built from it would keep every text handed over.
    this.text = text;
    this.open = text.slice(this.openAt);
    this.splitter.rebase(text);
    return view;
  }

  // Starts a new answer; what was parsed for blocks of the last one is kept while they match.
  restart(): void {
    this.text = this.open = this.pending = "";
    this.openAt = this.lastEnd = 0;
    this.splitter = new BlockSplitter();
    this.starts.length = this.blocks.length = 0;
    this.grew = -1;
    this.last = null;
    this.items.clear();
  }

  // The answer with `added` at its end. Only the text from the last block on is read, and text
  // added to a block cut at a cap costs only itself.
  append(added: string, streaming = false): AnswerView {
    return this.add(added, streaming, true);
  }

  // `grow`: text added to a block cut at a cap may go after its cut without reading the block.
  private add(added: string, streaming: boolean, grow: boolean): AnswerView {
    this.text += added;
    const closed = this.splitter.closed.length;
    const had = this.blocks.length;
    const wasOpen = had > closed;
    this.splitter.append(added);
    const open = this.splitter.open();
    const grown = grow && this.last && wasOpen && open.length === 1 && this.splitter.closed.length === closed ? this.appendCut(had - 1, open[0], added, streaming) : null;
    if (grown) return grown;
    return this.view(this.split(added, closed), streaming);
  }

  // The block texts: closed ones stay the strings they were, the others are read again.
  private split(added: string, closedBefore: number): string[] {
    const ranges = [...this.splitter.closed.slice(closedBefore), ...this.splitter.open()];
    this.grew = this.blocks.length - 1;
    const before = this.blocks.splice(closedBefore);
    const starts = this.starts.splice(closedBefore);
    const open = (this.open += added);
    ranges.forEach(([start, end], k) => {
      this.starts.push(start);
      // The text only grows, so a block with the same range is the same string: kept, it is
      // known unchanged without comparing it.
      const same = starts[k] === start && before[k]?.length === end - start;
      this.blocks.push(same ? before[k] : open.slice(start - this.openAt, end - this.openAt));
    });
    this.lastEnd = ranges.length > 0 ? ranges[ranges.length - 1][1] : closedBefore > 0 ? this.splitter.closed[closedBefore - 1][1] : 0;
    this.pending = open.slice(this.lastEnd - this.openAt);
    const closedEnd = this.splitter.closed.length > 0 ? this.splitter.closed[this.splitter.closed.length - 1][1] : 0;
    if (closedEnd > this.openAt) {
      this.open = open.slice(closedEnd - this.openAt);
      this.openAt = closedEnd;
    }
    return this.blocks;
  }

  // The last block, cut at a cap, with text added after its cut; null when the view must be
  // made again (it is not cut, has footnote calls, or the answer is ending).
  private appendCut(i: number, [start, end]: [number, number], added: string, streaming: boolean): AnswerView | null {
    const entry = this.entries[i];
    const fill = this.fills[i];
    const plain = entry?.view.plain;
    if (!streaming || !plain || !entry.cut || entry.rest === undefined || fill?.view !== entry.view || this.fills.length !== i + 1) return null;
    if (this.starts[i] !== start) return null;
    const pending = this.pending + added;
    const gap = pending.slice(0, end - this.lastEnd);
    this.open += added;
    this.pending = pending.slice(gap.length);
    this.lastEnd = end;
    if (gap === "" && this.last) return this.last;
    const text = this.blocks[i] + gap;
    const rest = entry.rest + gap;
    const head = plain.head;
    plain.before = null;
    const view: BlockView = {
      get html() {
        return head + plainHtml(rest);
      },
      plain: { head, text: rest, before: plain, added: gap },
    };
    this.blocks[i] = text;
    this.scans[i] = { ...this.scans[i], text };
    this.entries[i] = { ...entry, text, rest, view };
    this.fills[i] = { ...fill, view };
    return this.remember({ blocks: this.fills.map((f) => f.view), footnotes: this.footnotes, prefix: this.prefix });
  }

  private remember(view: AnswerView): AnswerView {
    this.last = view;
    return view;
  }

  private view(blocks: string[], streaming: boolean): AnswerView {
    const n = blocks.length;
    for (const list of [this.entries, this.scans, this.contexts, this.definitions, this.fills]) list.length = Math.min(list.length, n);

    const scans = blocks.map((b, i) => this.scan(i, b));
    // A block that leaves a fence run open, with blocks after it: the rewrites of the whole text
    // pair that run with one further on, and what lies between is code to them.
    let between: Array<string | undefined> = [];
    if (scans.some((s, i) => i < n - 1 && (s.runOpen ??= leavesRunOpen(s.text)))) {
      const ranges = blocks.map((b, i) => [this.starts[i], this.starts[i] + b.length] as const);
      between = proseCuts(this.text, ranges).map(([lead, trail], i) =>
        lead === ranges[i][0] && trail === ranges[i][1] ? undefined : `${lead - ranges[i][0]},${trail - ranges[i][0]}`,
      );
    }
    const items = new Map<string, CallTemplate>();
    const tails = new Map<string, string>();
    const links = new Map<string, string>();
    const definitions = scans.map((s, i) => {
      const defs = this.defined(i, s, streaming && i === n - 1, between[i]);
      for (const [id, body] of defs?.items ?? []) {
        if (items.has(id)) continue;
        items.set(id, body);
        const tail = defs?.tails.get(id);
        if (tail !== undefined) tails.set(id, tail);
      }
      for (const [label, line] of s.scan.linkDefs) if (!links.has(label)) links.set(label, line);
      return defs;
    });
    const footnoteIds = new Set(items.keys());
    const key = [...footnoteIds].join("\n") + "\u0000" + [...links.values()].join("\n");

    // The last block's last line has ended once the answer goes on after it (with a line break).
    const ended = n > 0 && this.starts[n - 1] + blocks[n - 1].length < this.splitter.length;
    const entries = blocks.map((b, i) => {
      const live = streaming && i === n - 1;
      const done = i < n - 1 || ended;
      const context = this.context(i, scans[i], key, footnoteIds, links, !live);
      const entry = this.render(i, scans[i], context.context, live, done, context.labels, between[i]);
      if (!context.labels || entry.template.labels) return entry;
      // The parse found other calls than the text shows: parsed with the notes the answer defines.
      scans[i].calls = null;
      return this.render(i, scans[i], this.context(i, scans[i], key, footnoteIds, links, !live).context, live, done, null, between[i]);
    });

    // Footnote calls are numbered in order across the answer; blocks before the first one that
    // changed keep what they were filled with.
    let numbers = new FootnoteNumbers(this.prefix);
    let first = 0;
    while (first < n && this.fills[first]?.template === entries[first].template && this.fills[first].definitions === definitions[first] && this.fills[first].key === key) first++;
    if (first > 0) {
      const f = this.fills[first - 1];
      numbers = new FootnoteNumbers(this.prefix, f.order, f.counts);
    }
    for (let i = first; i < n; i++) {
      const entry = entries[i];
      const view = entry.template.ids.length === 0 ? entry.view : { html: numbers.fill(entry.template, footnoteIds) + (entry.rest === undefined ? "" : plainHtml(entry.rest)) };
      // Calls inside definitions count where the definitions stand, as in one parsed document.
      const bodies: Array<readonly [string, string]> = [];
      for (const [id, body] of definitions[i]?.items ?? []) if (items.get(id) === body) bodies.push([id, numbers.fill(body)]);
      const changed = entry.template.ids.length > 0 || bodies.length > 0;
      const prev = i > 0 ? this.fills[i - 1] : null;
      this.fills[i] = {
        template: entry.template,
        definitions: definitions[i],
        key,
        view,
        bodies,
        order: changed || !prev ? [...numbers.order] : prev.order,
        counts: changed || !prev ? new Map(numbers.counts) : prev.counts,
      };
    }
    const bodies = new Map<string, string>();
    for (const f of this.fills) for (const [id, body] of f.bodies) bodies.set(id, body);
    const last = this.fills.at(-1);
    const list = last ? new FootnoteNumbers(this.prefix, last.order, last.counts).list(bodies, tails, this.items) : [];
    this.footnotes = list;
    return this.remember({ blocks: this.fills.map((f) => f.view), footnotes: list, prefix: this.prefix });
  }

  private scan(i: number, text: string): Scan {
    const old = this.scans[i];
    if (old && old.text === text) return old;
    // Once a block is cut, text added to it stays after the cut; a block that grows is read for
    // the caps from its last line on.
    const grown = old && this.grew === i;
    const limit = grown && old.parsed.length < old.text.length ? null : parseLimitFrom(text, grown ? old.last : undefined);
    const parsed = limit === null ? old.parsed : text.slice(0, limit.limit);
    const s = { text, parsed, scan: old && old.parsed === parsed ? old.scan : scanBlock(parsed), last: limit?.last };
    this.scans[i] = s;
    return s;
  }

  // `settled`: the block is not the last of a streaming answer. Such a block whose calls allow it
  // is parsed as if every note it calls were defined, so a definition that comes later only
  // changes how its calls are filled in, not its parse.
  private context(i: number, scan: Scan, key: string, footnotes: ReadonlySet<string>, links: ReadonlyMap<string, string>, settled: boolean): Context {
    const old = this.contexts[i];
    if (old && old.scan === scan && old.key === key && old.settled === settled && (scan.calls || !old.context.labels)) return old.context;
    // Code is left to the parse: a call-like text in it is no call.
    if (settled && scan.calls === undefined) scan.calls = FENCE_LINE.test(scan.parsed) ? null : plainCalls(scan.parsed);
    const labels = settled && scan.calls ? scan.calls : null;
    const missing = labels ? labels.map(footnoteId).filter((id) => !footnotes.has(id)) : [];
    const context: Context =
      missing.length > 0
        ? { context: blockContext(scan.scan, scan.parsed, new Set([...footnotes, ...missing]), links), labels }
        : { context: blockContext(scan.scan, scan.parsed, footnotes, links), labels: null };
    this.contexts[i] = { scan, key, settled, context };
    return context;
  }

  // `live`: the block is the last of a streaming answer, so its last definition may show its
  // newest text unparsed.
  private defined(i: number, s: Scan, live: boolean, between?: string): Definitions | null {
    if (s.scan.footnoteDefs.length === 0) {
      this.definitions[i] = null;
      return null;
    }
    const old = this.definitions[i];
    if (old && old.text === s.parsed && old.between === between && (old.exact || live)) return old;
    if (between !== undefined) {
      // Code runs of other blocks reach into it: parsed whole, its prose as the rewrites of the
      // whole text see it.
      const [lead, trail] = between.split(",").map(Number);
      const calls = s.scan.footnoteDefs.map((l) => `[^${l}]`).join(" ");
      const html = markdownHtml(`${prepareText(calls)}\n\n${prepareBetween(s.parsed, lead, trail)}`, this.prefix);
      const items = new Map<string, CallTemplate>();
      for (const [id, body] of definitionItems(html, this.prefix)) items.set(id, callTemplate(body, this.prefix));
      const defs = { text: s.parsed, items, tails: new Map<string, string>(), exact: true, between };
      this.definitions[i] = defs;
      return defs;
    }
    const items = new Map<string, CallTemplate>();
    const tails = new Map<string, string>();
    const chunks = definitionsOnly(s.scan, s.parsed) && !FENCE_LINE.test(s.parsed) ? definitionChunks(s.parsed) : null;
    let parts: DefinitionPart[] | undefined;
    let exact = true;
    if (chunks) {
      // One definition at a time, so a definition being written parses alone; others of the block
      // it calls stand in as stubs.
      parts = chunks.map((c, k) => {
        const called = new Set([...c.text.matchAll(FOOTNOTE_CALL)].map((m) => footnoteId(m[1])));
        const stubs = chunks
          .filter((o) => o.label !== c.label && called.has(footnoteId(o.label)))
          .map((o) => `[^${o.label}]: .\n`)
          .join("");
        // The one being written is parsed up to its last boundary, and the rest goes in as text;
        // before its first sentence ends, after its first word while the rest is plain text.
        const from = c.text.indexOf("]:") + 2;
        const end = live && k === chunks.length - 1 ? lastBoundary(c.text, from) : -1;
        let b = end < 0 && live && k === chunks.length - 1 ? plainCut(c.text, from) : end;
        // Its first word, while it is being written, shows in the tail of a note of one word
        // parsed once, so the item is not drawn again per token.
        const word = b < 0 && live && k === chunks.length - 1 ? FIRST_WORD.exec(c.text.slice(from)) : null;
        if (word) {
          const part = this.definitionPart(`[^${c.label}]\n\n${stubs}\n${c.text.slice(0, from)} x`, c.label, old?.parts?.[k]);
          const same = old?.parts?.[k];
          const body = same?.doc === part.doc && same.tail !== undefined ? same.body : part.body && wordTail(part.body, "x");
          if (body) {
            exact = false;
            return { ...part, body, tail: word[1] };
          }
        }
        // A tail that does not read as the end of the note's paragraph is parsed with the rest.
        if (b >= 0 && noteTailHtml(c.text.slice(b)) === null) b = -1;
        const part = this.definitionPart(`[^${c.label}]\n\n${stubs}\n${b < 0 ? c.text : c.text.slice(0, b)}`, c.label, old?.parts?.[k]);
        if (b < 0 || !part.body) return part;
        // The parsed part keeps its body while only the tail grows, so its item is not drawn again.
        const same = old?.parts?.[k];
        const body = same?.doc === part.doc && same.tail !== undefined ? same.body : withTail(part.body);
        if (!body) return this.definitionPart(`[^${c.label}]\n\n${stubs}\n${c.text}`, c.label, old?.parts?.[k]);
        exact = false;
        return { ...part, body, tail: c.text.slice(b) };
      });
      for (const part of parts) {
        if (!part.body || items.has(part.id)) continue;
        items.set(part.id, part.body);
        if (part.tail !== undefined) tails.set(part.id, part.tail);
      }
    } else {
      const html = markdownHtml(prepareText(definitionsDocument(s.scan, s.parsed)), this.prefix);
      for (const [id, body] of definitionItems(html, this.prefix)) items.set(id, callTemplate(body, this.prefix));
    }
    const defs = { text: s.parsed, items, tails, parts, exact };
    this.definitions[i] = defs;
    return defs;
  }

  private definitionPart(doc: string, label: string, prev: DefinitionPart | undefined): DefinitionPart {
    // A part shown with a tail is not what its document parses to.
    if (prev && prev.doc === doc && prev.tail === undefined) return prev;
    const known = this.parts.get(doc);
    if (known) return known;
    const html = markdownHtml(prepareText(doc), this.prefix);
    const body = definitionItems(html, this.prefix).get(footnoteId(label));
    const part = { doc, id: footnoteId(label), body: body === undefined ? null : callTemplate(body, this.prefix) };
    // Recent ones are kept: while a new label is being typed its line belongs to the definition
    // before, which is back as it was once the label is complete.
    if (this.parts.size >= 64) this.parts.delete(this.parts.keys().next().value as string);
    this.parts.set(doc, part);
    return part;
  }

  // `labels`: the block's calls, when the context defines every note they call (see context()).
  // `between`: "lead,trail", the part of the block the rewrites treat as prose (see proseCuts),
  // when that is not all of it.
  private render(i: number, scan: Scan, context: string, live: boolean, ended: boolean, labels: string[] | null, between?: string): Entry {
    const text = scan.text;
    const old = this.entries[i];
    if (old && old.text === text && old.context === context && old.between === between && (old.exact || (live && old.ended === ended))) return old;
    const extended = old !== undefined && this.grew === i && old.between === undefined;
    if (between !== undefined && scan.parsed === text) {
      const [lead, trail] = between.split(",").map(Number);
      const prepared = prepareBetween(text, lead, trail);
      const html = this.parse(scan, context, context ? `${prepareText(context)}\n\n${prepared}` : prepared);
      const entry: Entry = { text, context, exact: true, grow: null, template: callTemplate(html, this.prefix), view: { html }, between, ended };
      this.entries[i] = entry;
      return entry;
    }
    let entry: Entry | null = scan.parsed.length < text.length ? this.cut(old, scan, context, extended, live) : null;
    let noProse: number | undefined;
    const noList = extended && old?.noList === true;
    if (!entry && live && context === "") {
      const grown = this.grown(old, scan, extended, ended, noList);
      if (typeof grown === "number") noProse = grown;
      else entry = grown;
    } else if (!entry && !live && extended && context === "" && old?.grow && old.grow.kind !== "prose") {
      // A code block, table or list that ends (the next block began, or the answer did) grows by
      // its last lines as it did while it was the last: its end costs what they cost.
      const grown = this.grown(old, scan, extended, ended, noList);
      if (grown && typeof grown !== "number" && grown.exact) entry = grown;
    }
    if (!entry) {
      entry = this.whole(scan, context, live, ended);
      if (live && startsList(text) && entry.grow?.kind !== "list") entry.noList = true;
    } else if (noList) {
      entry.noList = true;
    }
    // A block that draws nothing keeps its view, so the page has nothing to compare for it.
    const [was, now] = [old?.view, entry.view];
    if (was && [was, now].every((v) => !v.prose && !v.plain && !v.code && !v.rows && v.html === "")) entry.view = was;
    if (noProse !== undefined) entry.noProse = noProse;
    const t = entry.template;
    if (labels && t.ids.length === labels.length && labels.every((l, k) => footnoteId(l) === t.ids[k])) entry.template = { ...t, labels };
    entry.ended = ended;
    this.entries[i] = entry;
    return entry;
  }

  // A block cut at a cap: its parsed part (parsed once) and the rest as text. `live`: the block
  // is the last of a streaming answer, so a paragraph growing in pieces that reaches a cap keeps
  // its pieces in front of the cut instead of parsing all of it in one frame; the answer's end
  // parses it.
  private cut(old: Entry | undefined, scan: Scan, context: string, extended: boolean, live: boolean): Entry {
    const at = scan.parsed.length;
    const cut = old?.cut && old.cut.text === scan.parsed && old.context === context ? old.cut : null;
    let head = cut && (old?.exact || live) ? cut.html : null;
    let exact = head !== null ? old?.exact === true : true;
    const g = old?.grow;
    if (head === null && live && extended && context === "" && g?.kind === "prose" && g.settled <= at) {
      head = g.head + g.pieces.join("") + encodeCode(scan.text.slice(g.settled, at)) + g.foot;
      exact = false;
    }
    const html = head ?? this.parse(scan, context);
    const rest = scan.text.slice(at);
    // The same cut with more text after it: the text shown after the cut grows, and a head that
    // changed is drawn again on its own.
    const before = cut && extended ? (old?.view.plain ?? null) : null;
    // Only the last view is ever grown from: a chain of them would keep every earlier text.
    if (before) before.before = null;
    return {
      text: scan.text,
      context,
      exact,
      template: callTemplate(html, this.prefix),
      rest,
      grow: null,
      view: {
        get html() {
          return html + plainHtml(rest);
        },
        plain: { head: html, text: rest, before },
      },
      cut: { text: scan.parsed, html },
    };
  }

  // The last block of a streaming answer grown from its last view without a full parse; else
  // the boundary at which its paragraph could not be grown, or null.
  private grown(old: Entry | undefined, scan: Scan, extended: boolean, ended: boolean, noList: boolean): Entry | number | null {
    const text = scan.text;
    if (old?.grow && extended) {
      if (old.grow.kind === "prose") {
        const g = growProse(old.grow, text);
        const entry = g && this.proseEntry(text, g);
        if (entry) return entry;
      } else {
        const g = grow({ text: old.text, grow: old.grow }, text, ended);
        if (g) {
          // A table whose row being written is still out keeps its view, so nothing is drawn again.
          const view = g.grow === old.grow && old.view.rows ? old.view : grownView(g.grow);
          return { text, context: "", exact: g.exact, grow: g.grow, view, template: { parts: [], ids: [] } };
        }
      }
    }
    // Code blocks, tables and lists grow their own way, from a whole parse.
    if (scan.scan.footnoteDefs.length > 0 || scan.scan.linkDefs.length > 0 || CODE_OR_TABLE.test(text)) return null;
    if (startsList(text) && !noList) return null;
    const b = lastBoundary(text, 0);
    if (b < 0) return text.length > PARSED_WHOLE ? this.unparsed(old, text, extended) : null;
    if (b === old?.noProse) return b;
    const g = proseBase(text, b);
    return (g && this.proseEntry(text, g)) ?? b;
  }

  // A block with no sentence or line end yet, shown as its text until one comes: what is added
  // costs itself, where a parse would cost the whole block each frame.
  private unparsed(old: Entry | undefined, text: string, extended: boolean): Entry {
    const was = old?.view.plain;
    const before = was && was.head === "" && !old.cut && extended ? was : null;
    if (before) before.before = null;
    return {
      text,
      context: "",
      exact: false,
      grow: null,
      view: {
        get html() {
          return plainHtml(text);
        },
        plain: { head: "", text, before },
      },
      template: { parts: [], ids: [] },
    };
  }

  // Null when the text after the paragraph's pieces does not read as the paragraph's end.
  private proseEntry(text: string, g: ProseGrowth): Entry | null {
    const view = proseView(g, text);
    if (!view) return null;
    const html = () => view.head + view.pieces.join("") + view.tailHtml + view.foot;
    return {
      text,
      context: "",
      exact: false,
      grow: g,
      view: {
        get html() {
          return html();
        },
        prose: view,
      },
      template: { parts: [], ids: [] },
    };
  }

  private whole(scan: Scan, context: string, live: boolean, ended: boolean): Entry {
    const text = scan.text;
    // A block of footnote definitions draws nothing in place, so it is not prepared per token.
    const prepared = context === "" && !definitionsOnly(scan.scan, scan.parsed) ? prepareText(text) : undefined;
    const html = this.parse(scan, context, prepared);
    const g = live && prepared !== undefined && html !== "" ? growing(text, html, ended) : null;
    // A growing table's view leaves out the row being written (its html is the rows it has).
    const shown = g?.kind === "table" ? rowsHtml(g) : html;
    return { text, context, exact: shown === html, grow: g, template: callTemplate(shown, this.prefix), view: g ? { html: shown, ...growView(g) } : { html } };
  }

  // The parsed part of a block with the definitions it uses in front.
  private parse(scan: Scan, context: string, prepared?: string): string {
    if (context === "" && definitionsOnly(scan.scan, scan.parsed)) return "";
    prepared ??= prepareText(context ? `${context}\n\n${scan.parsed}` : scan.parsed);
    const html = stripSection(markdownHtml(prepared, this.prefix));
    return context && html.startsWith(STUB_END_HTML) ? html.slice(STUB_END_HTML.length).replace(/^\n/, "") : html;
  }
}

// An answer's html as one string, for a view that does not stream: its blocks, then its notes.
export function answerViewHtml(view: AnswerView): string {
  let html = view.blocks.map((b) => b.html).join("");
  if (view.footnotes.length > 0) {
    html +=
      `<section data-footnotes="" class="footnotes"><h2 id="${view.prefix}footnote-label" class="sr-only">Footnotes</h2>\n<ol>\n` +
      view.footnotes.map((f) => `<li id="${f.id}">${f.html}</li>\n`).join("") +
      "</ol>\n</section>\n";
  }
  return html;
}
