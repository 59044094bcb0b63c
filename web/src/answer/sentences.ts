import { mapProse } from "./code";

export const LONG_SENTENCE_WORDS = 26;

function wordCount(s: string): number {
  const t = s.trim();
  return t ? t.split(/\s+/).length : 0;
}

function breakSentence(sentence: string): string {
  const total = wordCount(sentence);
  if (total < LONG_SENTENCE_WORDS) return sentence;
  const half = sentence.length / 2;
  let best: { start: number; end: number; distance: number } | null = null;
  for (const m of sentence.matchAll(/,(\s+)/g)) {
    const start = (m.index ?? 0) + 1;
    const end = start + m[1].length;
    const before = wordCount(sentence.slice(0, end));
    if (before < 6 || total - before < 5) continue;
    const distance = Math.abs(end - half);
    if (!best || distance < best.distance) best = { start, end, distance };
  }
  if (!best) return sentence;
  return sentence.slice(0, best.start) + "  \n" + sentence.slice(best.end);
}

function breakLine(line: string): string {
  // A break inside a table row or heading would corrupt it.
  const head = line.trimStart();
  if (head.startsWith("|") || head.startsWith("#")) return line;
  return line.replace(/[^.!?\n]+[.!?]+/g, breakSentence);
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
