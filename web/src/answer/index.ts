export { AnswerMarkdown, StreamingAnswer, onAnswerClick } from "./AnswerMarkdown";
export { splitMarkdownBlocks, attachFootnotes } from "./blocks";
export { rewriteMath, looksLikeMath, MATH_SYMBOLS, GREEK_LETTERS, MATH_WORDS } from "./math";
export { breakLongSentences, splitSentences, normalizeWords, isNearDuplicate, LONG_SENTENCE_WORDS } from "./sentences";
export { renderMarkdown, answerHtml } from "./markdown";
