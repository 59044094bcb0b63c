export { AnswerMarkdown, ROWS_EVERY_MS, StreamingAnswer, onAnswerClick } from "./AnswerMarkdown";
export { splitMarkdownBlocks } from "./blocks";
export { AnswerRenderer } from "./renderer";
export { rewriteMath, looksLikeMath, MATH_SYMBOLS, GREEK_LETTERS, MATH_WORDS } from "./math";
export { breakLongSentences, splitSentences, normalizeWords, isNearDuplicate, LONG_SENTENCE_WORDS } from "./sentences";
export { renderMarkdown, answerHtml } from "./markdown";
export { AnswerText } from "./text";
