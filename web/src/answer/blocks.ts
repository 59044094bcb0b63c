// Splits a growing answer into blocks that render apart as they render together: at blank lines
// after which the parser starts a new top-level block. A blank line inside a list item, a
// footnote or code, before the list's next item or the item's indented paragraph, does not cut.
// While an answer streams only the last block changes.
import { blankInside, EMPTY, insideTop, mayGoOn, step, type Structure } from "./structure";

// Whether `text` starts with `start`. String.prototype.startsWith compares a character at a time
// (about 50 times slower on a long answer than comparing a slice).
export function startsWithText(text: string, start: string): boolean {
  return text.length >= start.length && text.slice(0, start.length) === start;
}

// The blocks of `text` as [start, end) ranges.
export function blockRanges(text: string): Array<[number, number]> {
  const s = new BlockSplitter();
  s.append(text);
  return [...s.closed, ...s.open()];
}

export function splitMarkdownBlocks(text: string): string[] {
  return blockRanges(text).map(([start, end]) => text.slice(start, end));
}

const BLANK = /^[ \t]*\r?$/;

// Blank lines that code or raw html in a container holds stay with the block, whatever line
// follows: how many of them the parser keeps in the code depends on what ends the container.
function heldInside(s: Structure): boolean {
  return s.stack.length > 0 && blankInside(s);
}
// A line after blank lines is told to go on the block before it or not by its first characters
// (markers and indentation); past these a line being written is not read again.
const LEAD = 256;

// The blocks of an answer that grows by added text, as blockRanges gives them for the whole
// text, reading each added character about once: a stream costs what it adds, however long it
// gets.
export class BlockSplitter {
  length = 0;
  // Blocks that no longer change: a line after them started a new top-level block.
  readonly closed: Array<[number, number]> = [];
  // The structure after the last complete line.
  #s: Structure = EMPTY;
  // The block being written, as far as its complete lines go: its start (-1 when none), the end
  // of its last line that counts, and whether blank lines came after that.
  #start = -1;
  #end = -1;
  #gap = false;
  // The line being written: where it starts, its text, whether it is blank so far, and whether it
  // goes on the block before the gap (known once its lead is there).
  #line = 0;
  #text = "";
  #blank = true;
  #joins: boolean | null = null;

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

  // The blocks after the closed ones, the line being written included: one, or two while that
  // line, after a gap, starts a block of its own; none when there is no text.
  open(): Array<[number, number]> {
    if (this.#start < 0) return this.#blank ? [] : [[this.#line, this.length]];
    if (this.#blank) {
      // Blank lines at the end are content of code or raw html that holds them, as the parser
      // reads a text that ends there.
      return blankInside(this.#s) ? [[this.#start, this.length]] : [[this.#start, this.#end]];
    }
    if (!this.#gap || this.#goesOn()) return [[this.#start, this.length]];
    return [
      [this.#start, this.#end],
      [this.#line, this.length],
    ];
  }

  // Whether the line being written goes on the block before the gap, as far as it is written.
  #goesOn(): boolean {
    if (this.#joins !== null) return this.#joins;
    if (heldInside(this.#s)) return true;
    if (!mayGoOn(this.#s)) return false;
    const joins = step(this.#s, this.#text.slice(0, LEAD)).joins;
    if (this.#text.length >= LEAD) this.#joins = joins;
    return joins;
  }

  // The same text as a string of its own: the line being written is then a slice of it, not of
  // the pieces it was added in (each may be a slice of a larger text handed over).
  rebase(text: string): void {
    if (this.#text !== "") this.#text = text.slice(this.#line);
  }

  #take(piece: string): void {
    if (piece === "") return;
    this.#text += piece;
    if (this.#blank && !BLANK.test(piece)) this.#blank = false;
  }

  #lineEnd(nl: number): void {
    const line = this.#text;
    const inside = insideTop(this.#s);
    const r = step(this.#s, line);
    if (this.#blank && !inside) {
      if (this.#start >= 0) this.#gap = true;
    } else {
      if (this.#start < 0) this.#start = this.#line;
      else if (this.#gap && !r.joins && !heldInside(this.#s)) {
        this.closed.push([this.#start, this.#end]);
        this.#start = this.#line;
      }
      this.#end = nl;
      this.#gap = false;
    }
    this.#s = r.next;
    this.#line = nl + 1;
    this.#text = "";
    this.#blank = true;
    this.#joins = null;
  }
}
