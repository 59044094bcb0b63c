// The answer ceiling the program applies to a streamed answer, for texts that reach the renderer
// by other roads (solve replies, which the program reads to their end, and error texts).
export const ANSWER_CEILING_BYTES = 20_000;
export const CAPPED_NOTE = "capped — answer hit the length ceiling";

const FENCE = /^( {0,3})(`{3,}|~{3,})(.*)$/;
const BLANK = /^[ \t]*\r?$/;

// The line that closes a code block still open at the end of `text`: its opening line's
// indentation and opening run (a fence closes only with a run of its mark at least as long and
// nothing but white space after it); null when none is open. A block opened inside a list item
// keeps its indentation, so the line closes it there.
export function openFence(text: string): string | null {
  let open: { line: string; mark: string; size: number } | null = null;
  for (const line of text.split("\n")) {
    const m = FENCE.exec(line);
    if (!m) continue;
    const [, indent, run, rest] = m;
    if (open === null) {
      // A backtick fence's info holds no backtick.
      if (run[0] === "`" && rest.includes("`")) continue;
      open = { line: indent + run, mark: run[0], size: run.length };
    } else if (run[0] === open.mark && run.length >= open.size && BLANK.test(rest)) {
      open = null;
    }
  }
  return open?.line ?? null;
}

// Where `text` holds more than `bytes` UTF-8 bytes: the last character boundary at or before that
// many; null when it holds no more.
function cutAt(text: string, bytes: number): number | null {
  if (text.length * 3 <= bytes) return null;
  let used = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    const pair = c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00;
    const size = c < 0x80 ? 1 : c < 0x800 ? 2 : pair ? 4 : 3;
    if (used + size > bytes) return i;
    used += size;
    if (pair) i++;
  }
  return null;
}

// `text` cut as the program cuts an answer at the ceiling: never inside a character, a code block
// left open closed, then the note.
export function capAnswer(text: string): string {
  const at = cutAt(text, ANSWER_CEILING_BYTES);
  if (at === null) return text;
  const head = text.slice(0, at);
  const fence = openFence(head);
  const close = fence === null ? "" : (head.endsWith("\n") ? "" : "\n") + fence;
  return `${head}${close}\n\n*(${CAPPED_NOTE})*`;
}
