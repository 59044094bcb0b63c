// Splits a growing answer into blocks at blank lines outside fenced code, so that while it streams
// only the last block changes.

const FENCE = /^\s{0,3}(`{3,}|~{3,})/;

// Whether `text` starts with `start`. String.prototype.startsWith compares a character at a time
// (about 50 times slower on a long answer than comparing a slice).
export function startsWithText(text: string, start: string): boolean {
  return text.length >= start.length && text.slice(0, start.length) === start;
}

// The blocks of `text` from `from` on, as [start, end) ranges. `from` must be 0 or where a block
// starts: no fence is open there, since blocks only end outside fences.
export function blockRanges(text: string, from = 0): Array<[number, number]> {
  const ranges: Array<[number, number]> = [];
  let fence: string | null = null;
  let start = -1;
  let end = -1;
  for (let at = from; at <= text.length; ) {
    let nl = text.indexOf("\n", at);
    if (nl < 0) nl = text.length;
    const line = text.slice(at, nl);
    const m = FENCE.exec(line);
    if (m) {
      const ch = m[1][0];
      if (fence === null) fence = ch;
      else if (fence === ch) fence = null;
    }
    if (fence === null && line.trim() === "") {
      if (start >= 0) ranges.push([start, end]);
      start = -1;
    } else {
      if (start < 0) start = at;
      end = nl;
    }
    at = nl + 1;
  }
  if (start >= 0) ranges.push([start, end]);
  return ranges;
}

export function splitMarkdownBlocks(text: string): string[] {
  return blockRanges(text).map(([start, end]) => text.slice(start, end));
}
