import { micromark } from "micromark";
import { gfm, gfmHtml } from "micromark-extension-gfm";
import { rewriteMath } from "./math";
import { breakLongSentences } from "./sentences";

const syntax = [gfm()];
const html = [gfmHtml()];

// CommonMark + GitHub extensions. Raw HTML is escaped (shown as text) and unsafe link addresses
// come out empty: both are micromark's defaults, which we rely on.
export function renderMarkdown(text: string): string {
  return micromark(text, { extensions: syntax, htmlExtensions: html });
}

// Outside links open in a new window request, which the shell hands to the user's browser; the
// page's own window never navigates away.
function externalLinks(out: string): string {
  return out.replace(/<a href="(?!#)([^"]*)"/g, (all, href: string) =>
    /^(https?|mailto|irc|ircs|xmpp):/i.test(href) ? `<a target="_blank" rel="noopener noreferrer" href="${href}"` : all,
  );
}

export function answerHtml(text: string): string {
  return externalLinks(renderMarkdown(breakLongSentences(rewriteMath(text))));
}
