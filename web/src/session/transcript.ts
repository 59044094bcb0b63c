// The page's copy of the live transcript and the text rules the answering logic applies to it.
// Pure functions: no DOM, no clock (callers pass times in).

export type Channel = "interviewer" | "candidate";

export interface TranscriptEvent {
  channel: string;
  text: string;
  kind: "partial" | "final" | string;
  ts_ms: number;
  end_ms: number;
}

export interface ConvPair {
  question: string;
  answer: string;
}

// How far back the line window and the "question moved on" rule look.
export const LINE_WINDOW_MS = 25_000;
// After this long without an answer the previous one counts as delivered.
export const DELIVERED_AFTER_MS = 60_000;
export const MAX_PAIRS = 4;

export function transcriptKey(e: TranscriptEvent): string {
  return `${e.channel}-${e.ts_ms}`;
}

const isFinal = (e: TranscriptEvent) => e.kind === "final";

// A partial is replaced in place by the next event of its channel, even past the other channel's
// lines; anything else is appended.
export function mergeTranscript(list: readonly TranscriptEvent[], event: TranscriptEvent): TranscriptEvent[] {
  for (let i = list.length - 1; i >= 0; i--) {
    if (list[i].channel !== event.channel) continue;
    if (list[i].kind === "partial") {
      const out = list.slice();
      out[i] = event;
      return out;
    }
    break;
  }
  return [...list, event];
}

export function latestQuestionLine(list: readonly TranscriptEvent[]): TranscriptEvent | null {
  let anyFinal: TranscriptEvent | null = null;
  for (let i = list.length - 1; i >= 0; i--) {
    const e = list[i];
    if (!isFinal(e)) continue;
    if (e.channel === "interviewer") return e;
    anyFinal ??= e;
  }
  return anyFinal;
}

export function recentLines(list: readonly TranscriptEvent[], line: TranscriptEvent): TranscriptEvent[] {
  return list.filter(
    (e) =>
      isFinal(e) && e.channel === line.channel && e.ts_ms <= line.ts_ms && line.ts_ms - e.ts_ms <= LINE_WINDOW_MS,
  );
}

export function recentText(list: readonly TranscriptEvent[], line: TranscriptEvent): string {
  return recentLines(list, line)
    .map((e) => e.text)
    .join(" ");
}

// What the candidate actually said after each interviewer turn before `cut`, the last four turns.
export function conversationPairs(list: readonly TranscriptEvent[], cut: number): ConvPair[] {
  const blocks: { channel: string; text: string }[] = [];
  for (const e of list) {
    if (!isFinal(e) || !(e.ts_ms < cut)) continue;
    const last = blocks[blocks.length - 1];
    if (last && last.channel === e.channel) last.text += " " + e.text;
    else blocks.push({ channel: e.channel, text: e.text });
  }
  const pairs: ConvPair[] = [];
  for (let i = 0; i + 1 < blocks.length; i++) {
    if (blocks[i].channel === "interviewer" && blocks[i + 1].channel === "candidate") {
      pairs.push({ question: blocks[i].text, answer: blocks[i + 1].text });
    }
  }
  return pairs.slice(-MAX_PAIRS);
}

export function normalizeText(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, " ")
    .trim();
}

const QUESTION_CUES = [
  "what", "why", "how", "when", "where", "which", "who", "whose", "explain", "describe", "tell", "walk",
  "share", "define", "compare", "difference", "design", "implement", "write", "solve", "can you", "could you",
  "would you", "do you", "did you", "have you", "are you", "is there", "is it", "is that", "give me", "give an",
  "talk about", "let'?s",
];
const QUESTION_RE = new RegExp(`(?<![A-Za-z0-9_])(?:${QUESTION_CUES.join("|")})(?![A-Za-z0-9_])`, "i");

export function looksLikeQuestion(text: string): boolean {
  const t = text.trim();
  return t.length > 7 && (t.includes("?") || QUESTION_RE.test(t));
}

export const FUNCTION_WORDS: ReadonlySet<string> = new Set([
  "a", "an", "the", "and", "or", "but", "nor", "so", "because", "if", "when", "while", "that", "which", "who",
  "of", "to", "in", "on", "for", "with", "from", "between", "about", "as", "by", "at", "into", "than", "is",
  "are", "was", "were", "be", "been", "being", "am", "do", "does", "did", "can", "could", "would", "should",
  "shall", "will", "may", "might", "must", "has", "have", "had", "more", "less", "your", "my", "our", "their",
  "its", "what", "how", "why", "where", "whose", "you", "me", "us", "him", "her", "them", "it", "this",
  "these", "those", "some", "any", "not", "no", "up", "out", "over", "through", "without", "within", "very",
  "just",
]);

// A phrase that stops on a function word ("tell me about the") is still being spoken.
export function looksComplete(text: string): boolean {
  const t = text.trim();
  if (!t) return false;
  if (/[?.!]$/.test(t)) return true;
  const runs = t.toLowerCase().match(/[a-z']+/g);
  if (!runs) return true;
  return !FUNCTION_WORDS.has(runs[runs.length - 1]);
}

const LEAD_INS = "(?:(?:and|so|now|please|okay,?)\\s+)*";
const ASK_WORDS = [
  "explain", "describe", "tell", "walk", "share", "define", "compare", "design", "implement", "write", "solve",
  "give", "list", "name", "talk", "what", "why", "how", "when", "where", "which", "who", "whose", "can",
  "could", "would", "should", "do", "does", "did", "are", "is", "have", "has",
];
const ASK_RE = new RegExp(`^${LEAD_INS}(?:${ASK_WORDS.join("|")})(?![A-Za-z0-9_])`, "i");

// How long to wait before answering a question whose text ends this way.
export function answerDelay(text: string): number {
  const t = text.trim();
  if (!looksComplete(t)) return Infinity;
  if (t.endsWith("?")) return 250;
  const cut = t.match(/^[\s\S]*[.!?]\s+/);
  const last = cut ? t.slice(cut[0].length) : t;
  if (ASK_RE.test(last)) return 500;
  if (/[.!]$/.test(t)) return 900;
  return 2_500;
}

// Has the candidate already delivered the previous answer? `mark` is prevAnsweredUpTo, `elapsed`
// the milliseconds since the last answer request.
export function isDelivered(list: readonly TranscriptEvent[], mark: number, elapsed: number): boolean {
  if (list.some((e) => isFinal(e) && e.channel === "candidate" && e.ts_ms > mark)) return true;
  if (elapsed > DELIVERED_AFTER_MS) return true;
  if (mark < 0) return true;
  let earliest = Infinity;
  for (const e of list) {
    if (isFinal(e) && e.channel === "interviewer" && e.ts_ms > mark) earliest = Math.min(earliest, e.ts_ms);
  }
  return earliest === Infinity || earliest - mark > LINE_WINDOW_MS;
}

export interface AnswerMarks {
  answeredUpTo: number;
  prevAnsweredUpTo: number;
  lastAnswerAt: number;
}

export function initialMarks(): AnswerMarks {
  return { answeredUpTo: -1, prevAnsweredUpTo: -1, lastAnswerAt: 0 };
}

export interface SpeechState {
  active: boolean;
  endedAtWall: number;
  lastStartTs: number;
  // Bumped on every event so whatever is derived from the speech state is evaluated again.
  seq: number;
  // The interviewer went quiet since their newest final line arrived: the line of what they
  // said is still being transcribed.
  lineDue: boolean;
}

export function initialSpeech(): SpeechState {
  return { active: false, endedAtWall: 0, lastStartTs: 0, seq: 0, lineDue: false };
}

export function applySpeechActivity(
  state: SpeechState,
  payload: { active?: unknown; ts_ms?: unknown },
  now: number,
): SpeechState {
  const seq = state.seq + 1;
  if (payload.active === true) {
    const ts = typeof payload.ts_ms === "number" ? payload.ts_ms : state.lastStartTs;
    return { ...state, active: true, lastStartTs: ts, seq };
  }
  return { ...state, active: false, endedAtWall: now, seq, lineDue: true };
}

// An interviewer's final line has arrived: what they said before going quiet is in.
export function applyInterviewerLine(state: SpeechState): SpeechState {
  return state.lineDue ? { ...state, lineDue: false } : state;
}

// A transcript payload as delivered, or null when it is not one.
export function asTranscriptEvent(payload: unknown): TranscriptEvent | null {
  if (payload === null || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.channel !== "string" || typeof p.text !== "string" || typeof p.kind !== "string") return null;
  const ts = typeof p.ts_ms === "number" ? p.ts_ms : 0;
  const end = typeof p.end_ms === "number" ? p.end_ms : ts;
  return { channel: p.channel, text: p.text, kind: p.kind, ts_ms: ts, end_ms: end };
}

// The file name of a model path, after the last slash or backslash.
export function fileName(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(i + 1);
}
