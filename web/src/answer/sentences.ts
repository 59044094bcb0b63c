import { mapProse } from "./code";

export const LONG_SENTENCE_WORDS = 26;

const SPACE = /\s/;
const ENDS = new Set([".", "!", "?"]);

function isSpace(ch: string): boolean {
  return SPACE.test(ch);
}

// Words are counted by their starts, so every candidate comma costs O(1) and a sentence O(n).
function breakSentence(sentence: string): string {
  const starts: number[] = [];
  for (let i = 0; i < sentence.length; i++) {
    if (!isSpace(sentence[i]) && (i === 0 || isSpace(sentence[i - 1]))) starts.push(i);
  }
  const total = starts.length;
  if (total < LONG_SENTENCE_WORDS) return sentence;
  const half = sentence.length / 2;
  let best: { start: number; end: number; distance: number } | null = null;
  let before = 0;
  for (let i = 0; i < sentence.length; i++) {
    if (sentence[i] !== "," || i + 1 >= sentence.length || !isSpace(sentence[i + 1])) continue;
    const start = i + 1;
    let end = start;
    while (end < sentence.length && isSpace(sentence[end])) end++;
    while (before < total && starts[before] < end) before++;
    i = end - 1;
    if (before < 6 || total - before < 5) continue;
    const distance = Math.abs(end - half);
    if (!best || distance < best.distance) best = { start, end, distance };
  }
  if (!best) return sentence;
  return sentence.slice(0, best.start) + "  \n" + sentence.slice(best.end);
}

// A sentence is a run without ".", "!", "?" or a newline, closed by one or more of the three; a
// trailing run without them is left as it is. One pass, so a long line without a full stop
// costs no more than a short one per character.
function breakSentences(line: string): string {
  let out = "";
  let i = 0;
  while (i < line.length) {
    if (ENDS.has(line[i])) {
      out += line[i++];
      continue;
    }
    let j = i;
    while (j < line.length && !ENDS.has(line[j])) j++;
    if (j === line.length) return out + line.slice(i);
    let k = j;
    while (k < line.length && ENDS.has(line[k])) k++;
    out += breakSentence(line.slice(i, k));
    i = k;
  }
  return out;
}

export function breakLine(line: string): string {
  // A break inside a table row or heading would corrupt it.
  const head = line.trimStart();
  if (head.startsWith("|") || head.startsWith("#")) return line;
  return breakSentences(line);
}

// Puts one Markdown hard break near the middle of very long sentences, at a comma.
export function breakLongSentences(text: string): string {
  if (!text.includes(",")) return text;
  return mapProse(text, (prose) => prose.split("\n").map(breakLine).join("\n"));
}

export function splitSentences(text: string): string[] {
  return text
    .split(/(?<=[.!?])["')\]]?\s+/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

export function normalizeWords(text: string): string {
  return text.toLowerCase().replace(/[^a-z0-9]+/g, " ").trim();
}

function words(text: string): string[] {
  return normalizeWords(text)
    .split(" ")
    .filter((w) => w.length > 3);
}

export function isNearDuplicate(candidate: string, references: readonly string[]): boolean {
  const c = new Set(words(candidate));
  if (c.size < 4) return false;
  const r = new Set(references.flatMap(words));
  if (r.size === 0) return false;
  let shared = 0;
  for (const w of c) if (r.has(w)) shared++;
  return shared / c.size >= 0.6;
}
