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

// A fence is told by a line's first characters: up to three spaces and three marks.
const FENCE_LEAD = 8;
const BLANK = /^\s*$/;

// The blocks of an answer that grows by added text, as blockRanges gives them for the whole
// text, reading each added character once: a stream costs what it adds, however long it gets.
export class BlockSplitter {
  length = 0;
  // Blocks a blank line outside fences came after: they no longer change.
  readonly closed: Array<[number, number]> = [];
  // The block being written, as far as its complete lines go: its start (-1 when none) and
  // the end of its last line.
  #start = -1;
  #end = -1;
  #fence: string | null = null;
  // The line being written: where it starts, its first characters, whether it is blank so far.
  #line = 0;
  #lead = "";
  #blank = true;

  append(added: string): void {
    const base = this.length;
    let at = 0;
    for (let nl = added.indexOf("\n"); nl >= 0; nl = added.indexOf("\n", at)) {
      this.#take(added.slice(at, nl));
      this.#lineEnd(base + nl);
      at = nl + 1;
    }
    this.#take(added.slice(at));
    this.length = base + added.length;
  }

  // The block being written with the line being written, or null when there is none.
  current(): [number, number] | null {
    if (this.#fence === null && this.#blank) return this.#start < 0 ? null : [this.#start, this.#end];
    return [this.#start < 0 ? this.#line : this.#start, this.length];
  }

  #take(piece: string): void {
    if (this.#lead.length < FENCE_LEAD) this.#lead += piece.slice(0, FENCE_LEAD - this.#lead.length);
    if (this.#blank && !BLANK.test(piece)) this.#blank = false;
  }

  #lineEnd(nl: number): void {
    const m = FENCE.exec(this.#lead);
    if (m) {
      const ch = m[1][0];
      if (this.#fence === null) this.#fence = ch;
      else if (this.#fence === ch) this.#fence = null;
    }
    if (this.#fence === null && this.#blank) {
      if (this.#start >= 0) this.closed.push([this.#start, this.#end]);
      this.#start = -1;
    } else {
      if (this.#start < 0) this.#start = this.#line;
      this.#end = nl;
    }
    this.#line = nl + 1;
    this.#lead = "";
    this.#blank = true;
  }
}
