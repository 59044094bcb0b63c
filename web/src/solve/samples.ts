// The sample tests a coding problem's statement gives. Statements arrive as a browser's copy of a
// judge's page or as a transcription that fences each example; around the samples they carry
// format sections, copy buttons, headings and explanations that no program prints.

export const MAX_SAMPLES = 10;

export interface Sample {
  input: string;
  output: string;
  // The example calls the function or class to be written (its arguments, or its calls and their
  // arguments) instead of giving a program's input: no program reads it from stdin.
  call?: boolean;
}

const LINE_BREAK = /\r\n|\r|\n/;
const FENCE = "```";
const FENCE_LINE = /^\s*```/;

type Kind = "input" | "output" | "example" | "closing" | "pair";

// A strong label can only head a sample: a numbered or "Sample" side label, one with its copy
// button, an example heading. A bare "Input" or "Output" also heads the format section.
interface Label {
  kind: Kind;
  strong: boolean;
}

const SIDE = /^(?:(sample|example) )?(input|output)( \d+)?( ?copy)?$/;
const CUSTOM_INPUT = /^sample input for custom testing$/;
// Two-column sample tables copy their header cells onto one line.
const PAIR = /^sample input(?: \d+)? sample output(?: \d+)?$/;
const EXAMPLE = /^(?:examples?|samples?|sample (?:test )?cases?|sample tests?)(?: \d+)?$/;
const CLOSING = /^(?:notes?|constraints|scoring|explanation)(?: \d+)?$/;
// Lines of the statement that no program prints: its limits and its format headings. A
// "Time limit: 1 second" after the last sample would otherwise become part of that sample's
// expected output. The headings matched: "(CPU) Time limit(s)", "Memory limit(s)", and "Input" or
// "Output" followed by "format" or by the longer word some judges use there (spelled out below).
const STATEMENT_LINE = /^(?:(?:cpu )?(?:time|memory) limits?|(?:input|output) (?:format|specif(?:ication)))\b/;

function bare(line: string): string {
  return line
    .trim()
    .replace(/^[#>*\s]+/, "")
    .replace(/[*#:\s]+$/, "")
    .replace(/\s+/g, " ")
    .toLowerCase();
}

function labelOf(line: string): Label | null {
  const b = bare(line);
  const side = SIDE.exec(b);
  if (side) {
    const [, named, kind, number, copy] = side;
    return { kind: kind as Kind, strong: Boolean(named || number || copy) };
  }
  if (CUSTOM_INPUT.test(b)) return { kind: "input", strong: true };
  if (PAIR.test(b)) return { kind: "pair", strong: true };
  if (EXAMPLE.test(b)) return { kind: "example", strong: true };
  if (CLOSING.test(b) || STATEMENT_LINE.test(b)) return { kind: "closing", strong: false };
  return null;
}

const CLOSED: Label = { kind: "closing", strong: false };
const isSide = (l: Label) => l.kind === "input" || l.kind === "output";

const WORD = /^\(?[A-Za-z][a-z'’-]*[,.;:)]*$/;

// A sentence of the statement rather than data: a capitalised word first, sentence punctuation
// last, and mostly words between.
function isProse(text: string, minTokens: number): boolean {
  if (!/^[A-Z][a-z]/.test(text) || !/[.:!?]["')]?$/.test(text)) return false;
  const tokens = text.split(/\s+/);
  const words = tokens.filter((t) => WORD.test(t)).length;
  return tokens.length >= minTokens && words * 5 >= tokens.length * 3;
}

function nextFilled(lines: string[], from: number): number {
  for (let j = from + 1; j < lines.length; j++) {
    if (lines[j].trim() && !FENCE_LINE.test(lines[j])) return j;
  }
  return -1;
}

// Whether the bare side label at `i` heads a format section ("Input" / "The first line contains
// …", or the page header's "input" / "standard input").
function headsFormat(lines: string[], labels: (Label | null)[], i: number): boolean {
  const j = nextFilled(lines, i);
  if (j < 0 || labels[j]) return false;
  const text = lines[j].trim();
  return /^standard (?:input|output)$/i.test(text) || isProse(text, 3);
}

// Every line's label. Judges put the format sections before the samples: bare side labels before
// the first strong label head those sections. Without a strong label, what follows the label
// tells a format section from a sample.
function classify(lines: string[]): (Label | null)[] {
  const labels = lines.map((l) => (FENCE_LINE.test(l) ? null : labelOf(l)));
  labels.forEach((l, i) => {
    if (l && isSide(l) && !l.strong) {
      const j = nextFilled(lines, i);
      if (j >= 0 && bare(lines[j]) === "copy") l.strong = true;
    }
  });
  const anchor = labels.findIndex((l) => l?.strong);
  return labels.map((l, i) => {
    if (!l || l.strong || !isSide(l)) return l;
    const format = anchor >= 0 ? i < anchor : headsFormat(lines, labels, i);
    return format ? CLOSED : l;
  });
}

// "..." or "…" standing for lines left out: such an example cannot be checked.
const ELIDED = /^[.…]{2,}$/;
// "nums = [1,2]", "edges[][] = …": an argument of a call.
const ASSIGNMENT = /^[A-Za-z_]\w*(?:\[\])*\s*=(?!=)/;
// A class's calls: the method names, then their argument lists.
const CALL_NAMES = /^\[\s*"\w+"(?:\s*,\s*"\w+")*\s*\]$/;
const CALL_ARGS = /^\[\s*\[/;
// A value on its label's line: "Input: nums = [1,2]", "**Output:** 3".
const INLINE = /^[#>*\s]*(input|output)\s*:[*\s]*(\S.*)$/i;
// An input given as a table of what STDIN holds and which argument each line fills.
const STDIN_HEADER = /^stdin\s+function$/i;
const TABLE_RULE = /^-+\s+-+$/;
const TABLE_GAP = /\s{2,}|\t/;

function isCall(input: string[]): boolean {
  if (input.length === 2 && CALL_NAMES.test(input[0]) && CALL_ARGS.test(input[1])) return true;
  return input.length > 0 && input.every((l) => ASSIGNMENT.test(l));
}

interface Open {
  input: string[];
  output: string[];
  pair: boolean;
  table: boolean;
}

class SampleWalk {
  readonly kept: Sample[] = [];
  private open: Open | null = null;
  private side: "input" | "output" = "input";

  get isOpen(): boolean {
    return this.open !== null;
  }

  get hasOutput(): boolean {
    return (this.open?.output.length ?? 0) > 0;
  }

  // An "Output: 3" line ends an example whose input is a call's arguments.
  get takesInlineOutput(): boolean {
    return this.open !== null && this.side === "input" && !this.hasOutput && isCall(this.open.input);
  }

  // Prose after an output's lines is its explanation.
  endsAt(text: string): boolean {
    return this.side === "output" && this.hasOutput && isProse(text, 5);
  }

  start(pair = false): void {
    this.open = { input: [], output: [], pair, table: false };
    this.side = "input";
  }

  use(side: "input" | "output"): void {
    if (this.open) this.side = side;
  }

  add(line: string): void {
    this.open?.[this.side].push(line);
  }

  // A plain line of the open sample: a two-column table's row moves to the output at its tab,
  // an input table keeps its STDIN column (up to the arrow, else up to the gap between columns).
  addPlain(raw: string): void {
    const s = this.open;
    if (!s) return;
    const tab = raw.indexOf("\t");
    if (s.pair && this.side === "input" && tab >= 0) {
      const left = raw.slice(0, tab).trim();
      const right = raw.slice(tab + 1).trim();
      if (left) s.input.push(left);
      this.side = "output";
      if (right) s.output.push(right);
      return;
    }
    let value = raw.trim();
    if (this.side === "input") {
      if (STDIN_HEADER.test(value)) {
        s.table = true;
        return;
      }
      if (s.table) {
        if (TABLE_RULE.test(value)) return;
        value = value.split(value.includes("→") ? "→" : TABLE_GAP)[0].trim();
      }
    }
    s[this.side].push(value);
  }

  finish(): void {
    const s = this.open;
    this.open = null;
    if (!s || !s.input.length || !s.output.length) return;
    if ([...s.input, ...s.output].some((l) => ELIDED.test(l.trim()))) return;
    const sample: Sample = { input: s.input.join("\n"), output: s.output.join("\n") };
    if (isCall(s.input)) sample.call = true;
    this.kept.push(sample);
  }
}

function fencedSamples(lines: string[], labels: (Label | null)[]): Sample[] {
  const walk = new SampleWalk();
  let inside = false;
  lines.forEach((line, i) => {
    if (FENCE_LINE.test(line)) {
      inside = !inside;
      return;
    }
    if (inside) {
      if (walk.isOpen) walk.add(line.trimEnd());
      return;
    }
    const kind = labels[i]?.kind;
    if (kind === "input") {
      if (walk.hasOutput) walk.finish();
      if (!walk.isOpen) walk.start();
      walk.use("input");
    } else if (kind === "output") {
      walk.use("output");
    } else if (kind) {
      walk.finish();
    }
  });
  walk.finish();
  return walk.kept;
}

function plainSamples(lines: string[], labels: (Label | null)[]): Sample[] {
  const walk = new SampleWalk();
  lines.forEach((raw, i) => {
    if (FENCE_LINE.test(raw)) return;
    const kind = labels[i]?.kind;
    if (kind === "input" || kind === "pair") {
      walk.finish();
      walk.start(kind === "pair");
      return;
    }
    if (kind === "output") return walk.use("output");
    if (kind) return walk.finish();
    const value = raw.trim();
    if (!value || value.toLowerCase() === "copy") return;
    const inline = INLINE.exec(raw);
    const side = inline?.[1].toLowerCase();
    if (inline && side === "input" && ASSIGNMENT.test(inline[2])) {
      walk.finish();
      walk.start();
      walk.add(inline[2].trim());
    } else if (inline && side === "output" && walk.takesInlineOutput) {
      walk.use("output");
      walk.add(inline[2].trim());
      walk.finish();
    } else if (walk.endsAt(value)) {
      walk.finish();
    } else {
      walk.addPlain(raw);
    }
  });
  walk.finish();
  return walk.kept;
}

export function extractSamples(text: string): Sample[] {
  const lines = text.split(LINE_BREAK);
  const labels = classify(lines);
  let samples = text.includes(FENCE) ? fencedSamples(lines, labels) : [];
  if (!samples.length) samples = plainSamples(lines, labels);
  return samples.slice(0, MAX_SAMPLES);
}
