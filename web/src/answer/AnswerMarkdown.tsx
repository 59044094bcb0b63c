import { Component } from "preact";
import { useMemo } from "preact/hooks";
import { answerHtml } from "./markdown";
import { AnswerRenderer, nextAnswerPrefix, type BlockView } from "./renderer";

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

// One whole answer as Markdown, styled on its own (past answers in the overlay use it alone).
export class AnswerMarkdown extends Component<Props> {
  private prefix = nextAnswerPrefix();

  shouldComponentUpdate(next: Props): boolean {
    return next.text !== this.props.text || next.class !== this.props.class;
  }

  render({ text, class: cls }: Props) {
    return (
      <div
        class={cls ? `md ${cls}` : "md"}
        onClick={onAnswerClick}
        dangerouslySetInnerHTML={{ __html: answerHtml(text, this.prefix) }}
      />
    );
  }
}

// Lines of a growing code block are laid out in groups of this many, each its own box, so a new
// character relays out the current group only, not the whole block.
const GROUP_LINES = 32;

interface LiveCode {
  shell: string;
  done: string;
  code: HTMLElement;
  live: Text;
}

interface LiveRows {
  head: string;
  rows: string[];
  body: HTMLElement;
}

// One block of a streaming answer. It owns its element's content: new html replaces it, except
// that text added to an open code block goes into the element's last text, and a growing table
// has only its changed rows replaced.
class Block extends Component<{ view: BlockView }> {
  private el: HTMLElement | null = null;
  private html: string | null = null;
  private code: LiveCode | null = null;
  private rows: LiveRows | null = null;

  componentDidMount(): void {
    this.show(this.props.view);
  }

  shouldComponentUpdate(next: { view: BlockView }): boolean {
    this.show(next.view);
    return false;
  }

  private show(view: BlockView): void {
    const el = this.el;
    if (!el || view.html === this.html) return;
    this.html = view.html;
    if (view.code && this.code && this.code.shell === view.code.shell && view.code.text.startsWith(this.code.done)) {
      this.grow(this.code, view.code.text);
      return;
    }
    const rows = this.rows;
    if (view.rows && rows && rows.head === view.rows.head && rows.body.children.length === rows.rows.length) {
      let same = 0;
      while (same < rows.rows.length && rows.rows[same] === view.rows.rows[same]) same++;
      // Rows and the line breaks between them go from the first changed row on.
      const first = rows.body.children[same];
      while (first && rows.body.lastChild && rows.body.lastChild !== first) rows.body.lastChild.remove();
      first?.remove();
      const parse = el.ownerDocument.createElement("template");
      parse.innerHTML = `<table><tbody>${view.rows.rows.slice(same).join("")}</tbody></table>`;
      rows.body.append(...(parse.content.querySelector("tbody")?.childNodes ?? []));
      rows.rows = view.rows.rows;
      return;
    }
    el.innerHTML = view.html;
    this.code = null;
    const body = view.rows ? el.querySelector<HTMLElement>("table > tbody") : null;
    this.rows = view.rows && body ? { head: view.rows.head, rows: view.rows.rows, body } : null;
    const code = view.code ? el.querySelector<HTMLElement>("pre > code") : null;
    if (view.code && code) {
      code.textContent = "";
      const live = code.appendChild(el.ownerDocument.createTextNode(""));
      this.code = { shell: view.code.shell, done: "", code, live };
      this.grow(this.code, view.code.text);
    }
  }

  private grow(c: LiveCode, text: string): void {
    let rest = text.slice(c.done.length);
    for (;;) {
      let at = -1;
      for (let n = 0; n < GROUP_LINES; n++) {
        at = rest.indexOf("\n", at + 1);
        if (at < 0) break;
      }
      // The last newline may still move: micromark ends an open block's text with one.
      if (at < 0 || at >= rest.length - 1) break;
      const group = c.code.ownerDocument.createElement("span");
      group.className = "md-code-lines";
      group.textContent = rest.slice(0, at + 1);
      c.code.insertBefore(group, c.live);
      c.done += group.textContent;
      rest = rest.slice(at + 1);
    }
    if (c.live.data !== rest) c.live.data = rest;
  }

  render() {
    return <div class="md-block" ref={(e) => {
          this.el = e;
        }} onClick={onAnswerClick} />;
  }
}

// Blocks are keyed by position: while an answer streams only the last one changes, so only it
// is parsed again. Footnotes of the whole answer follow as one list.
export function StreamingAnswer({ text, class: cls }: { text: string; class?: string }) {
  const renderer = useMemo(() => new AnswerRenderer(), []);
  const view = useMemo(() => renderer.update(text), [text]);
  return (
    <div class={cls ? `md ${cls}` : "md"}>
      {view.blocks.map((block, i) => (
        <Block key={i} view={block} />
      ))}
      {view.footnotes.length > 0 && (
        <div class="md-block" key="footnotes" onClick={onAnswerClick}>
          <section data-footnotes="" class="footnotes">
            <h2 id={`${view.prefix}footnote-label`} class="sr-only">
              Footnotes
            </h2>
            <ol>
              {view.footnotes.map((item) => (
                <li key={item.id} id={item.id} dangerouslySetInnerHTML={{ __html: item.html }} />
              ))}
            </ol>
          </section>
        </div>
      )}
    </div>
  );
}
