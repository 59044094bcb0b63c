import { compile, parse, postprocess, preprocess } from "micromark";
import { gfm, gfmHtml } from "micromark-extension-gfm";
import type { HtmlExtension } from "micromark-util-types";
import { rewriteMath } from "./math";
import { breakLongSentences } from "./sentences";

// The syntax is combined once, not on every parse; what a document leaves on the parser (its
// definitions, lazy lines and footnotes) is cleared before the next one.
const syntax = gfm();
const parserWithEmail = parse({ extensions: [syntax] });
// The email autolink is tried at every letter and digit, which more than doubles the cost of
// prose; without an "@" it can never match, so such text goes to a parser without it.
const parserNoEmail = parse({ extensions: [{ ...syntax, text: withoutConstruct(syntax.text ?? {}, "emailAutolink") }] });

function withoutConstruct<T extends { name?: string }>(record: Record<string, T | T[] | undefined>, name: string) {
  const out: Record<string, T[]> = {};
  for (const [code, list] of Object.entries(record)) {
    const kept = (Array.isArray(list) ? list : list ? [list] : []).filter((c) => c.name !== name);
    if (kept.length > 0) out[code] = kept;
  }
  return out;
}

function events(text: string) {
  const parser = text.includes("@") ? parserWithEmail : parserNoEmail;
  Object.assign(parser, { defined: [], lazy: {}, gfmFootnotes: undefined });
  return postprocess(parser.document().write(preprocess()(text, undefined, true)));
}
// Every answer rendered has a prefix of its own, so only the ones in use are kept: the newest
// few, each moved up when used again.
export const KEPT_PREFIXES = 16;
const htmlByPrefix = new Map<string, HtmlExtension[]>();

export function keptPrefixes(): number {
  return htmlByPrefix.size;
}

// Footnote ids carry a prefix per rendered answer, so several answers on one page never share one.
function htmlExtensions(prefix: string): HtmlExtension[] {
  const html = htmlByPrefix.get(prefix) ?? [gfmHtml({ clobberPrefix: prefix })];
  htmlByPrefix.delete(prefix);
  htmlByPrefix.set(prefix, html);
  if (htmlByPrefix.size > KEPT_PREFIXES) htmlByPrefix.delete(htmlByPrefix.keys().next().value as string);
  return html;
}

function compiled(parsed: ReturnType<typeof events>, prefix: string): string {
  const out = compile({ htmlExtensions: htmlExtensions(prefix) })(parsed);
  return out.includes('"footnote-label"') ? out.replaceAll('"footnote-label"', `"${prefix}footnote-label"`) : out;
}

// CommonMark + GitHub extensions. Raw HTML is escaped (shown as text) and unsafe link addresses
// come out empty: both are micromark's defaults, which we rely on.
export function renderMarkdown(text: string, prefix = "user-content-"): string {
  const plain = plainParagraph(text);
  if (plain !== null) return plain;
  return compiled(events(text), prefix);
}

// Prepared text that starts with a list, rendered, and whether that list is loose (its items'
// paragraphs wrapped), as the parser decided while writing it.
export function listHtml(prepared: string): { html: string; loose: boolean } {
  const parsed = events(prepared);
  const html = externalLinks(compiled(parsed, "user-content-"));
  const list = parsed.find(([kind, token]) => kind === "enter" && (token.type === "listOrdered" || token.type === "listUnordered"));
  return { html, loose: (list?.[1] as { _loose?: boolean } | undefined)?._loose === true };
}

// Anything that may start an inline construct (GitHub's autolinks included), and characters the
// parser replaces or reads as white space of its own.
const MARKUP = /[\\`*_~[\]!<>&|@\r\0\t\v\f]|www|http/i;
// A line that can only continue a paragraph starts with a letter or any character past ASCII
// (but a byte order mark, which the parser drops at the start).
const LINE_START = /^[A-Za-z\u0080-\uFEFE\uFF00-\uFFFF]/;

// One paragraph of lines without markup, as the parser writes it: white space around lines
// goes, two spaces or more before a line break make a hard break. Null for any other text;
// plain text past the caps is most of a long answer, and the parser costs a microsecond a
// character even there.
export function plainParagraph(text: string): string | null {
  if (MARKUP.test(text)) return null;
  const lines = text.split("\n");
  let html = "<p>";
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (!LINE_START.test(line)) return null;
    let end = line.length;
    while (line.charCodeAt(end - 1) === 32) end--;
    html += line.slice(0, end).replaceAll('"', "&quot;");
    if (i < lines.length - 1) html += line.length - end >= 2 ? "<br />\n" : "\n";
  }
  return html + "</p>";
}

// Outside links open in a new window request, which the shell hands to the user's browser; the
// page's own window never navigates away.
function externalLinks(out: string): string {
  return out.replace(/<a href="(?!#)([^"]*)"/g, (all, href: string) =>
    /^(https?|mailto|irc|ircs|xmpp):/i.test(href) ? `<a target="_blank" rel="noopener noreferrer" href="${href}"` : all,
  );
}

export function prepareText(text: string): string {
  return breakLongSentences(rewriteMath(text));
}

// `text` prepared where only [lead, trail) of it is prose of its own; the rest is code of runs
// that began or end outside it, left as written.
export function prepareBetween(text: string, lead: number, trail: number): string {
  return text.slice(0, lead) + prepareText(text.slice(lead, trail)) + text.slice(trail);
}

export function markdownHtml(prepared: string, prefix?: string): string {
  return externalLinks(renderMarkdown(prepared, prefix));
}

export function answerHtml(text: string, prefix?: string): string {
  return markdownHtml(prepareText(text), prefix);
}
