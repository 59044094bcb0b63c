import { compile, parse, postprocess, preprocess } from "micromark";
import { gfm, gfmHtml } from "micromark-extension-gfm";
import type { HtmlExtension } from "micromark-util-types";
import { rewriteMath } from "./math";
import { breakLongSentences } from "./sentences";

// The syntax is combined once, not on every parse; what a document leaves on the parser (its
// definitions, lazy lines and footnotes) is cleared before the next one.
const parser = parse({ extensions: [gfm()] });

function events(text: string) {
  Object.assign(parser, { defined: [], lazy: {}, gfmFootnotes: undefined });
  return postprocess(parser.document().write(preprocess()(text, undefined, true)));
}
const htmlByPrefix = new Map<string, HtmlExtension[]>();

// Footnote ids carry a prefix per rendered answer, so several answers on one page never share one.
function htmlExtensions(prefix: string): HtmlExtension[] {
  let html = htmlByPrefix.get(prefix);
  if (!html) {
    html = [gfmHtml({ clobberPrefix: prefix })];
    htmlByPrefix.set(prefix, html);
  }
  return html;
}

// CommonMark + GitHub extensions. Raw HTML is escaped (shown as text) and unsafe link addresses
// come out empty: both are micromark's defaults, which we rely on.
export function renderMarkdown(text: string, prefix = "user-content-"): string {
  const out = compile({ htmlExtensions: htmlExtensions(prefix) })(events(text));
  return out.includes('"footnote-label"') ? out.replaceAll('"footnote-label"', `"${prefix}footnote-label"`) : out;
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

export function markdownHtml(prepared: string, prefix?: string): string {
  return externalLinks(renderMarkdown(prepared, prefix));
}

export function answerHtml(text: string, prefix?: string): string {
  return markdownHtml(prepareText(text), prefix);
}
