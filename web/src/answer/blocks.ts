// Splits a growing answer into blocks at blank lines outside fenced code, so that while it streams
// only the last block changes.

const FENCE = /^\s{0,3}(`{3,}|~{3,})/;

export function splitMarkdownBlocks(text: string): string[] {
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  for (const line of text.split("\n")) {
    const m = FENCE.exec(line);
    if (m) {
      const ch = m[1][0];
      if (fence === null) fence = ch;
      else if (fence === ch) fence = null;
    }
    if (fence === null && line.trim() === "") {
      if (current.length > 0) blocks.push(current.join("\n"));
      current = [];
      continue;
    }
    current.push(line);
  }
  if (current.length > 0) blocks.push(current.join("\n"));
  return blocks;
}

const FOOTNOTE_DEF = /^ {0,3}\[\^[^\]\s]+\]:/m;
const FOOTNOTE_REF = /\[\^[^\]\s]+\](?!:)/;

// Blocks are rendered apart, so a footnote whose definition sits in another block would show as
// "[^1]" while its text vanished. Blocks with references carry the answer's definition blocks
// along; definitions nobody references render nothing, so extra ones are harmless.
export function attachFootnotes(blocks: string[]): string[] {
  const defs = blocks.filter((b) => FOOTNOTE_DEF.test(b));
  if (defs.length === 0) return blocks;
  return blocks.map((b) => (FOOTNOTE_REF.test(b) && !FOOTNOTE_DEF.test(b) ? `${b}\n\n${defs.join("\n\n")}` : b));
}
