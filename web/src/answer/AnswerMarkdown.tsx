import { Component } from "preact";
import { startsWithText } from "./blocks";
import { holdHeap } from "./heap";
import { parseLimit } from "./limits";
import { answerHtml } from "./markdown";
import type { FootnoteItem } from "./footnotes";
import type { CodeView } from "./growing";
import { AnswerRenderer, answerViewHtml, nextAnswerPrefix, plainChunks, type AnswerView, type BlockView, type PlainView } from "./renderer";
import type { AnswerText } from "./text";

// In-page footnote links scroll; any other link that is not sent to the browser does nothing,
// since following it would reload the page and lose the window's state.
export function onAnswerClick(e: MouseEvent): void {
  const target = e.target as Element | null;
  const a = target && typeof target.closest === "function" ? target.closest("a") : null;
  if (!a) return;
  const href = a.getAttribute("href") ?? "";
  if (a.getAttribute("target") === "_blank") return;
  e.preventDefault();
  if (href.startsWith("#") && href.length > 1) {
    let id = href.slice(1);
    try {
      id = decodeURIComponent(id);
    } catch {
      // keep it as written
    }
    const to = (a.ownerDocument ?? document).getElementById(id);
    to?.scrollIntoView({ block: "nearest" });
  }
}

interface Props {
  text: string;
  class?: string;
}

// One answer's html as one parse; an answer past the parser's caps is rendered block by block,
// each block capped on its own.
export function wholeAnswerHtml(text: string, prefix: string): string {
  return parseLimit(text) === text.length ? answerHtml(text, prefix) : answerViewHtml(new AnswerRenderer(prefix).update(text));
}

// One whole answer as Markdown, styled on its own (past answers in the overlay use it alone).
export class AnswerMarkdown extends Component<Props> {
  private prefix = nextAnswerPrefix();

  shouldComponentUpdate(next: Props): boolean {
    return next.text !== this.props.text || next.class !== this.props.class;
  }

  render({ text, class: cls }: Props) {
    return (
      <div
        class={cls ? `md md-whole ${cls}` : "md md-whole"}
        onClick={onAnswerClick}
        dangerouslySetInnerHTML={{ __html: wholeAnswerHtml(text, this.prefix) }}
      />
    );
  }
}

// Complete lines of a growing code block go into groups of this many, each its own box, and the
// line being written is a box of its own: a token lays out that line, and a line that ends is
// added to its group once.
const GROUP_LINES = 16;

interface LiveCode {
  shell: string;
  // The view's lines, of which the first `count` are drawn.
  lines: string[];
  count: number;
  code: HTMLElement;
  // The last group's text and how many more lines it takes.
  group: Text | null;
  room: number;
  live: Text;
}

interface LiveRows {
  head: string;
  rows: string[];
  body: HTMLElement;
}

// A growing paragraph: parsed pieces go in at the end of its text, followed by the tail (the text
// after them) in an element of its own. Browsers shape a run of text in one style as a whole, so
// the tail's element differs from the paragraph in a setting that draws the same (see answer.css),
// and a token changes only the tail's run; adjacent text before it is kept in one node.
interface LiveProse {
  head: string;
  foot: string;
  pieces: string[];
  at: Element;
  tail: HTMLElement;
  // Where pieces go: `at`, or the last run of a long paragraph, and the html put there so far.
  run: Element;
  size: number;
  // The html the tail holds.
  tailHtml: string;
}

// A streaming paragraph past this much html goes on in a run of its own (see .md-run), so a
// token lays out that run, not the whole paragraph. The end's whole parse joins them again.
const RUN_HTML = 2_048;

// The rest of a block cut at a cap, in chunks; text goes into the last one.
interface LivePlain {
  el: Element;
  // The first chunk: what is before it is the head.
  first: Element;
  view: PlainView;
  // The last chunk's text and node.
  open: string;
  node: Text;
}

// Pieces are only ever added, so a list that keeps the last of `old` in place extends it.
function grownFrom(pieces: string[], old: string[]): boolean {
  return pieces.length >= old.length && (old.length === 0 || pieces[old.length - 1] === old[old.length - 1]);
}

// The element where the text before `foot`, a run of closing tags, ends: as deep below `el` as
// the tags it closes.
function innermost(el: Element, foot: string): Element | null {
  let at: Element | null = el;
  for (let n = (foot.match(/<\//g) ?? []).length; n > 0 && at; n--) at = at.lastElementChild;
  return at;
}

function sameAttributes(a: Element, b: Element): boolean {
  return a.attributes.length === b.attributes.length && [...a.attributes].every((at) => b.getAttribute(at.name) === at.value);
}

// Gives `el` the content of `fresh`, an element of the same kind, keeping `el` (and a row's
// cells) where it can: the engine builds its accessibility tree of a whole table again when a row
// is added or removed, which a long table being written would pay at every token. False when it
// cannot.
function patchInPlace(el: Element, fresh: Node): boolean {
  if (!(fresh instanceof Element) || fresh.localName !== el.localName || !sameAttributes(el, fresh)) return false;
  if (el.localName !== "tr" || el.children.length !== fresh.children.length) {
    if (el.innerHTML !== fresh.innerHTML) el.innerHTML = fresh.innerHTML;
    return true;
  }
  const cells = [...fresh.children];
  [...el.children].forEach((cell, k) => {
    if (cell.outerHTML === cells[k].outerHTML) return;
    if (cell.localName === cells[k].localName && sameAttributes(cell, cells[k])) cell.innerHTML = cells[k].innerHTML;
    else cell.replaceWith(cells[k]);
  });
  return true;
}

// One block of a streaming answer. It owns its element's content: new html replaces it, except
// that text added to an open code block goes into the element's last text, a growing table has
// only its changed rows replaced, a growing paragraph gets its new pieces and tail, and the rest
// of a block cut at a cap gets the added text.
class Block extends Component<{ view: BlockView }> {
  private el: HTMLElement | null = null;
  private view: BlockView | null = null;
  private html: string | null = null;
  private code: LiveCode | null = null;
  private rows: LiveRows | null = null;
  private prose: LiveProse | null = null;
  private plain: LivePlain | null = null;

  componentDidMount(): void {
    this.show(this.props.view);
  }

  shouldComponentUpdate(next: { view: BlockView }): boolean {
    this.show(next.view);
    return false;
  }

  private show(view: BlockView): void {
    const el = this.el;
    if (!el || view === this.view) return;
    this.view = view;
    const prose = this.prose;
    if (view.prose && prose && prose.head === view.prose.head && prose.foot === view.prose.foot && grownFrom(view.prose.pieces, prose.pieces)) {
      this.growProse(prose, view.prose.pieces, view.prose.tailHtml);
      return;
    }
    if (view.plain && this.plain && view.plain.before === this.plain.view) {
      if (view.plain.head !== this.plain.view.head) this.replaceHead(this.plain, view.plain.head);
      this.growPlain(this.plain, view.plain, view.plain.added ?? view.plain.text.slice(this.plain.view.text.length));
      return;
    }
    // A grown code block or table is drawn from what it adds; its html is not made.
    const code = this.code;
    if (view.code && code && code.shell === view.code.shell && code.lines === view.code.lines && code.count <= view.code.count) {
      this.html = null;
      this.grow(code, view.code);
      // The fence closed: no line break after the block, as the parser writes it.
      if (view.code.closed && el.lastChild?.nodeType === 3 && el.lastChild.textContent === "\n") el.lastChild.remove();
      return;
    }
    const rows = this.rows;
    if (view.rows && rows && rows.head === view.rows.head && rows.body.children.length === rows.rows.length) {
      this.html = null;
      let same = 0;
      while (same < rows.rows.length && rows.rows[same] === view.rows.rows[same]) same++;
      const parse = el.ownerDocument.createElement("template");
      const added = view.rows.rows.slice(same).join("");
      const tag = rows.body.localName;
      parse.innerHTML = view.rows.list ? `<${tag}>${added}</${tag}>` : `<table><tbody>${added}</tbody></table>`;
      const body = view.rows.list ? parse.content.firstElementChild : parse.content.querySelector("tbody");
      const fresh = [...(body?.childNodes ?? [])];
      // Rows (or items) and the line breaks between them go from the first changed one on; the
      // first changed one, usually the one being written, takes its new content in place.
      const first = rows.body.children[same];
      const kept = first && fresh[0] && patchInPlace(first, fresh[0]) ? first : null;
      while (first && rows.body.lastChild && rows.body.lastChild !== first) rows.body.lastChild.remove();
      if (!kept) first?.remove();
      rows.body.append(...(kept ? fresh.slice(1) : fresh));
      rows.rows = view.rows.rows;
      return;
    }
    if (!view.prose && !view.plain && view.html === this.html) return;
    this.html = view.prose || view.plain ? null : view.html;
    this.code = this.rows = this.prose = this.plain = null;
    if (view.prose) {
      const p = view.prose;
      el.innerHTML = p.head + p.foot;
      const at = innermost(el, p.foot);
      if (at) {
        const tail = at.appendChild(el.ownerDocument.createElement("span"));
        tail.className = "md-tail";
        this.prose = { head: p.head, foot: p.foot, pieces: [], at, tail, run: at, size: p.head.length, tailHtml: "" };
        this.growProse(this.prose, p.pieces, p.tailHtml);
        return;
      }
      el.innerHTML = view.html;
      return;
    }
    if (view.plain) {
      el.innerHTML = view.plain.head;
      const node = this.plainChunk(el, "");
      this.plain = { el, first: node.parentNode as Element, view: view.plain, open: "", node };
      this.growPlain(this.plain, view.plain, view.plain.text);
      return;
    }
    // A code block's text goes in by lines (see grow).
    el.innerHTML = view.code ? `${view.code.shell}</code></pre>${view.code.closed ? "" : "\n"}` : view.html;
    const body = !view.rows ? null : view.rows.list ? (el.firstElementChild as HTMLElement | null) : el.querySelector<HTMLElement>("table > tbody");
    this.rows = view.rows && body ? { head: view.rows.head, rows: view.rows.rows, body } : null;
    const shell = view.code ? el.querySelector<HTMLElement>("pre > code") : null;
    if (view.code && shell) {
      const live = shell.appendChild(el.ownerDocument.createTextNode(""));
      this.code = { shell: view.code.shell, lines: view.code.lines, count: 0, code: shell, group: null, room: 0, live };
      this.grow(this.code, view.code);
    } else if (view.code) {
      el.innerHTML = view.html;
    }
  }

  private plainChunk(el: Element, text: string): Text {
    const p = el.appendChild(el.ownerDocument.createElement("p"));
    p.className = "md-plain";
    return p.appendChild(el.ownerDocument.createTextNode(text));
  }

  // The text after the head stays: it may be long.
  private replaceHead(p: LivePlain, head: string): void {
    while (p.el.firstChild && p.el.firstChild !== p.first) p.el.firstChild.remove();
    const range = p.el.ownerDocument.createRange();
    range.selectNodeContents(p.el);
    p.first.before(range.createContextualFragment(head));
  }

  // Only the last chunk and the added text are read: the rest may be long.
  private growPlain(p: LivePlain, view: PlainView, added: string): void {
    const text = p.open + added;
    let from = 0;
    for (const end of plainChunks(text).slice(0, -1)) {
      p.node.data = text.slice(from, end);
      from = end;
      p.node = this.plainChunk(p.el, "");
    }
    p.open = text.slice(from);
    if (p.node.data !== p.open) p.node.data = p.open;
    p.view = view;
  }

  private growProse(p: LiveProse, pieces: string[], tail: string): void {
    if (pieces.length > p.pieces.length) {
      p.tail.remove();
      if (p.size > RUN_HTML) {
        p.run = p.at.appendChild(p.at.ownerDocument.createElement("span"));
        p.run.className = "md-run";
        p.size = 0;
      }
      const added = pieces.slice(p.pieces.length).join("");
      const range = p.run.ownerDocument.createRange();
      range.selectNodeContents(p.run);
      p.run.append(range.createContextualFragment(added));
      p.run.normalize();
      p.run.append(p.tail);
      p.size += added.length;
      p.pieces = pieces;
    }
    p.tailHtml = setTail(p.tail, p.tailHtml, tail);
  }

  private grow(c: LiveCode, v: CodeView): void {
    for (let k = c.count; k < v.count; ) {
      if (!c.group || c.room === 0) {
        const group = c.code.ownerDocument.createElement("span");
        group.className = "md-code-lines";
        c.code.insertBefore(group, c.live);
        c.group = group.appendChild(c.code.ownerDocument.createTextNode(""));
        c.room = GROUP_LINES;
      }
      const n = Math.min(c.room, v.count - k);
      c.group.appendData(v.lines.slice(k, k + n).join(""));
      c.room -= n;
      k += n;
    }
    c.count = v.count;
    // micromark ends an open block's text with a line break.
    const last = v.last === "" ? "" : v.last + "\n";
    if (c.live.data !== last) c.live.data = last;
  }

  render() {
    return <div class="md-block" ref={(e) => {
          this.el = e;
        }} onClick={onAnswerClick} />;
  }
}

// Html that opens or closes a block: what a note being written gains is only put in before its
// tail when it is inline content.
const BLOCK_TAG = /<\/?(?:p|div|ul|ol|li|h[1-6]|pre|blockquote|table|hr|section)[\s>]/;

// One footnote of a streaming answer. It owns its element's content: while its definition is
// being written, text added after the parsed part goes into a tail element of its own (see
// .md-tail), so a token does not parse and lay out the whole item again.
// The text being written at the end of a paragraph or note: text without markup or entities goes
// in as text, parsed html otherwise.
function setTail(span: HTMLElement, was: string, html: string): string {
  if (was === html) return html;
  if (html.includes("<") || html.includes("&")) span.innerHTML = html;
  else span.textContent = html;
  return html;
}

class Footnote extends Component<{ item: FootnoteItem }> {
  private el: HTMLLIElement | null = null;
  private item: FootnoteItem | null = null;
  private html: string | null = null;
  private tail: { head: string; foot: string; span: HTMLElement; html: string } | null = null;

  componentDidMount(): void {
    this.show(this.props.item);
  }

  shouldComponentUpdate(next: { item: FootnoteItem }): boolean {
    this.show(next.item);
    return false;
  }

  private show(item: FootnoteItem): void {
    const el = this.el;
    // The same html drawn with a tail element is not yet what a whole parse gives.
    if (!el || item === this.item) return;
    const t = item.tail;
    // Only the tail grew: its html around the tail is not compared again, it may be long.
    if (t && this.tail && this.tail.foot === t.foot && (this.tail.head === t.head || startsWithText(t.head, this.tail.head))) {
      // A sentence of the note was parsed: its html goes in before the tail, so the item's other
      // content (its back-links) stays as it was laid out.
      const added = t.head.slice(this.tail.head.length);
      const span = this.tail.span;
      if (added !== "" && !BLOCK_TAG.test(added)) {
        const range = el.ownerDocument.createRange();
        range.selectNodeContents(span.parentNode as Element);
        span.before(range.createContextualFragment(added));
        this.tail.head = t.head;
      }
      if (this.tail.head === t.head) {
        this.item = item;
        this.html = item.html;
        this.tail.html = setTail(this.tail.span, this.tail.html, t.html);
        return;
      }
    }
    if (item.html === this.html && !t === !this.tail) return;
    this.item = item;
    this.html = item.html;
    this.tail = null;
    if (!t) {
      el.innerHTML = item.html;
      return;
    }
    el.innerHTML = t.head + '<span class="md-tail"></span>' + t.foot;
    const span = el.querySelector<HTMLElement>("span.md-tail");
    if (!span) {
      el.innerHTML = item.html;
      return;
    }
    this.tail = { head: t.head, foot: t.foot, span, html: setTail(span, "", t.html) };
  }

  render({ item }: { item: FootnoteItem }) {
    return (
      <li
        id={item.id}
        ref={(e) => {
          this.el = e;
        }}
      />
    );
  }
}

// Blocks are diffed in runs of this many: a run whose views are all as they were is skipped, so
// a token costs the diff of the run it changes, not one per block of the answer.
const RUN_BLOCKS = 16;

class BlockRun extends Component<{ from: number; views: BlockView[] }> {
  shouldComponentUpdate(next: { from: number; views: BlockView[] }): boolean {
    const a = this.props.views;
    const b = next.views;
    if (next.from !== this.props.from || a.length !== b.length) return true;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return true;
    return false;
  }

  render({ from, views }: { from: number; views: BlockView[] }) {
    return views.map((view, i) => <Block key={from + i} view={view} />);
  }
}

// The engine lays out and draws a whole table (or list) again each time a row is added to it. Past
// this many rows, rows are added at most once in this long, with all that came meanwhile: a long
// table written fast is drawn a few times a second, not at every frame in every window. Slower
// writing, or fewer rows, is drawn as it comes.
export const LONG_ROWS = 40;
export const ROWS_EVERY_MS = 100;

// A hidden window draws no frames, yet its page may share its process with a window on screen: an
// answer it left unread until its end was then parsed and drawn whole in one task, and every
// window of that process stood still meanwhile (a quarter of a second for a long table). A hidden
// page follows the answer on a timer instead, this often.
export const HIDDEN_DRAW_MS = 100;

// Text handed over in one piece (an answer from the answer cache, a stored answer shown again) is
// fed to the renderer this many characters a frame, cut after a line end where one falls in the
// slice, as a streamed answer is: parsed and laid out in one task, a 450-row table held the window
// still for 300 ms.
export const SLICE_CHARS = 4_096;

function sliceEnd(text: string): number {
  if (text.length <= SLICE_CHARS) return text.length;
  const line = text.lastIndexOf("\n", SLICE_CHARS - 1);
  if (line > 0) return line + 1;
  const code = text.charCodeAt(SLICE_CHARS - 1);
  return code >= 0xd800 && code <= 0xdbff ? SLICE_CHARS - 1 : SLICE_CHARS;
}

// Runs `run` in the next frame, or after HIDDEN_DRAW_MS while the page is hidden; gives the
// cancel.
function nextFrame(run: () => void): () => void {
  if (document.visibilityState === "hidden") {
    const timer = window.setTimeout(run, HIDDEN_DRAW_MS);
    return () => clearTimeout(timer);
  }
  const frame = requestAnimationFrame(() => run());
  return () => cancelAnimationFrame(frame);
}

interface StreamingProps {
  text: string | AnswerText;
  class?: string;
  streaming?: boolean;
  // Where in each ROWS_EVERY_MS held rows are drawn, in ms of the wall clock. Two windows showing
  // one answer take turns: their long tables are not drawn in the same frame.
  rowsTurn?: number;
}

// Blocks are keyed by position: while an answer streams only the last one changes, so only it
// is parsed again. Footnotes of the whole answer follow as one list. `streaming` while the
// answer is still being written: its last paragraph may then show its newest text unparsed.
// Given an AnswerText, it takes only the text added to it, and draws what was added at most once
// a frame; a new answer and an answer's end are drawn at once.
export class StreamingAnswer extends Component<StreamingProps> {
  private renderer = new AnswerRenderer();
  private view: AnswerView | null = null;
  private source: AnswerText | null = null;
  private read = 0;
  // What was read from the source past the slice given to the renderer.
  private backlog = "";
  private streaming = false;
  // The draw asked for, if any, and its cancel.
  private frame: { run: () => void; cancel: () => void } | null = null;
  private unlisten: (() => void) | null = null;
  // A draw held back for the rows of a long last block (see LONG_ROWS), and what was drawn of
  // that block: its place, its rows and when a row was last added.
  private held = 0;
  private rowsBlock = -1;
  private rowsDrawn = 0;
  private rowsAt = 0;

  private lastBlock: Element | null = null;

  shouldComponentUpdate(next: StreamingProps): boolean {
    return next.text !== this.props.text || next.streaming !== this.props.streaming || next.class !== this.props.class;
  }

  componentDidMount(): void {
    this.markLast();
    this.drawnRows();
    document.addEventListener("visibilitychange", this.onVisibility);
  }

  componentDidUpdate(): void {
    this.markLast();
    this.drawnRows();
    // The end is drawn whole: nothing is held for later.
    if (this.props.streaming !== true) this.release();
  }

  componentWillUnmount(): void {
    document.removeEventListener("visibilitychange", this.onVisibility);
    this.follow(null);
    this.release();
  }

  // A frame asked for before the window was hidden would wait until it is shown again.
  private onVisibility = (): void => {
    const asked = this.frame;
    if (asked === null) return;
    asked.cancel();
    this.ask(asked.run);
  };

  private ask(run: () => void): void {
    const cancel = nextFrame(() => {
      this.frame = null;
      run();
    });
    this.frame = { run, cancel };
  }

  // The last block loses its last element's bottom margin (see .md-last).
  private markLast(): void {
    const last = (this.base as Element | undefined)?.lastElementChild ?? null;
    if (last === this.lastBlock) return;
    this.lastBlock?.classList.remove("md-last");
    last?.classList.add("md-last");
    this.lastBlock = last;
  }

  private take(text: string | AnswerText, streaming: boolean): AnswerView {
    if (typeof text === "string") {
      this.follow(null);
      return (this.view = this.renderer.update(text, streaming));
    }
    if (text !== this.source) {
      this.follow(text);
      this.renderer.restart();
      this.read = 0;
      this.view = null;
    }
    if (this.view === null || !streaming || streaming !== this.streaming) return this.pull(streaming);
    return this.view;
  }

  // Gives the renderer what came since the last pull, a slice at a time: until the last slice the
  // answer is drawn as one still being written, and the next slice is asked for.
  private pull(streaming: boolean): AnswerView {
    const source = this.source as AnswerText;
    const count = source.count;
    const added = this.backlog === "" ? source.since(this.read) : this.backlog + source.since(this.read);
    this.read = count;
    const end = sliceEnd(added);
    this.backlog = end === added.length ? "" : added.slice(end);
    this.view = this.renderer.append(end === added.length ? added : added.slice(0, end), streaming || this.backlog !== "");
    this.streaming = streaming;
    if (this.backlog !== "" && this.frame === null) this.ask(this.step);
    return this.view;
  }

  // A frame's draw of what was added or is still held back. An answer that has ended is pulled by
  // its render.
  private step = (): void => {
    if (!this.source || (this.source.count === this.read && this.backlog === "")) return;
    if (this.props.streaming !== true) {
      this.forceUpdate();
      return;
    }
    this.pull(true);
    this.draw();
  };

  private follow(source: AnswerText | null): void {
    if (source === this.source) return;
    this.unlisten?.();
    this.unlisten = null;
    this.frame?.cancel();
    this.frame = null;
    this.release();
    this.rowsBlock = -1;
    this.backlog = "";
    this.source = source;
    if (source) this.unlisten = source.onAppend(() => this.schedule());
  }

  private release(): void {
    if (this.held !== 0) clearTimeout(this.held);
    this.held = 0;
  }

  private schedule(): void {
    if (this.props.streaming === true) holdHeap();
    if (this.frame !== null || this.held !== 0) return;
    this.ask(this.step);
  }

  // Draws the view pulled last, unless it adds rows to a long last block too soon after the last
  // ones: then it is drawn when that time is up, with what was pulled by then.
  private draw(): void {
    const wait = this.rowsWait(performance.now());
    if (wait <= 0) {
      this.forceUpdate();
      return;
    }
    this.held = window.setTimeout(() => {
      this.held = 0;
      this.ask(() => {
        if (this.source && (this.source.count !== this.read || this.backlog !== "")) this.pull(this.props.streaming === true);
        this.forceUpdate();
      });
    }, wait);
  }

  private rowsWait(now: number): number {
    // The block drawn last as the last one: rows added to it wait, also when it has just closed.
    const rows = this.view?.blocks[this.rowsBlock]?.rows?.rows.length ?? 0;
    if (this.props.streaming !== true || rows < LONG_ROWS || rows <= this.rowsDrawn) return 0;
    // The first turn of this window's at least half a period after the last rows.
    const clock = performance.timeOrigin;
    const at = this.props.rowsTurn ?? 0;
    const earliest = clock + this.rowsAt + ROWS_EVERY_MS / 2 - at;
    const turn = Math.ceil(earliest / ROWS_EVERY_MS) * ROWS_EVERY_MS + at - clock;
    return turn - now;
  }

  // After each draw: the rows of the last block as drawn.
  private drawnRows(): void {
    const blocks = this.view?.blocks ?? [];
    const last = blocks.length - 1;
    const rows = blocks.at(-1)?.rows?.rows.length ?? 0;
    if (last !== this.rowsBlock || rows > this.rowsDrawn) this.rowsAt = performance.now();
    this.rowsBlock = last;
    this.rowsDrawn = rows;
  }

  render({ text, class: cls, streaming = false }: StreamingProps) {
    const view = this.take(text, streaming);
    const runs = [];
    for (let at = 0; at < view.blocks.length; at += RUN_BLOCKS) runs.push(<BlockRun key={at} from={at} views={view.blocks.slice(at, at + RUN_BLOCKS)} />);
    return (
      <div class={cls ? `md ${cls}` : "md"}>
        {runs}
        {view.footnotes.length > 0 && (
          <div class="md-block" key="footnotes" onClick={onAnswerClick}>
            <section data-footnotes="" class="footnotes">
              <h2 id={`${view.prefix}footnote-label`} class="sr-only">
                Footnotes
              </h2>
              <ol>
                {view.footnotes.map((item) => (
                  <Footnote key={item.id} item={item} />
                ))}
              </ol>
            </section>
          </div>
        )}
      </div>
    );
  }
}
