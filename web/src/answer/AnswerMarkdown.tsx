import { Component } from "preact";
import { useMemo } from "preact/hooks";
import { answerHtml } from "./markdown";
import { attachFootnotes, splitMarkdownBlocks } from "./blocks";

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
}

// Renders one piece of answer text; it parses again only when its text changed.
export class AnswerMarkdown extends Component<Props> {
  shouldComponentUpdate(next: Props): boolean {
    return next.text !== this.props.text;
  }

  render({ text }: Props) {
    return <div class="md-block" onClick={onAnswerClick} dangerouslySetInnerHTML={{ __html: answerHtml(text) }} />;
  }
}

// Blocks are keyed by position: while an answer streams only the last one changes, so only it
// is parsed again.
export function StreamingAnswer({ text, class: cls }: { text: string; class?: string }) {
  const blocks = useMemo(() => attachFootnotes(splitMarkdownBlocks(text)), [text]);
  return (
    <div class={cls ? `md ${cls}` : "md"}>
      {blocks.map((block, i) => (
        <AnswerMarkdown key={i} text={block} />
      ))}
    </div>
  );
}
