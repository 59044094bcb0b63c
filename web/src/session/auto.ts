// When to answer and which lines an answer covers, and the follow-up questions answered in advance.
// Pure functions and a small cache: no bridge, no timers; callers pass the clock in.
import {
  LINE_WINDOW_MS,
  answerDelay,
  latestQuestionLine,
  looksLikeQuestion,
  normalizeText,
  recentLines,
  recentText,
  type AnswerMarks,
  type SpeechState,
  type TranscriptEvent,
} from "./transcript";

// How far back from the newest line one answer reaches.
export const GATHER_WINDOW_MS = 90_000;
// Shortly after an answer the next one waits at least this long, so a pause mid-question does not fire.
export const RECENT_ANSWER_FLOOR_MS = 2_000;
// Without any end of interviewer speech since Listen the pause cannot be measured.
export const NO_SPEECH_WAIT_MS = 1_200;
// Speech starting this long after a line's end counts as talking on.
export const TALK_ON_MARGIN_MS = 250;
// Minimum spacing of answers fired while the interviewer is still talking.
export const TALKING_SPACING_MS = 8_000;
// Longest wait of an answer request for the interviewer's line still being transcribed, counted
// from the end of their speech (or from the press, when that came later). While they are still
// speaking the request waits on.
export const PENDING_LINE_WAIT_MS = 1_500;
// Longest wait while the interviewer speaks on after the press: speech activity that never ends
// (noise on the call) must not hold a request for ever.
export const SPEAKING_WAIT_CAP_MS = 15_000;
// Longest wait for a streaming answer to end after it was stopped for a newer question.
export const STOP_WAIT_MS = 3_000;
export const FOLLOW_UPS_ASKED = 3;
export const FOLLOW_UPS_ANSWERED = 2;
export const FOLLOW_UP_CACHE_SIZE = 12;
export const FOLLOW_UP_MIN_SIMILARITY = 0.5;

const isFinal = (e: TranscriptEvent) => e.kind === "final";

function newestInterviewerFinal(list: readonly TranscriptEvent[]): TranscriptEvent | null {
  for (let i = list.length - 1; i >= 0; i--) {
    if (isFinal(list[i]) && list[i].channel === "interviewer") return list[i];
  }
  return null;
}

export interface AutoSnapshot {
  autoAnswer: boolean;
  listening: boolean;
  transcript: readonly TranscriptEvent[];
  marks: AnswerMarks;
  speech: SpeechState;
}

// What one evaluation decided. `absorb` moves the answered mark without an answer; `trigger`
// answers at once (the interviewer talks on after a clear question); `arm` waits `delay` ms and
// then answers if the interviewer is still quiet after the line that ended at `lineEnd`.
export type AutoDecision =
  | { kind: "off" | "answered" | "gathering" | "unfinished" | "talking" }
  | { kind: "absorb"; answeredUpTo: number }
  | { kind: "trigger" }
  | { kind: "arm"; delay: number; lineEnd: number };

function talkingOn(speech: SpeechState, lineEnd: number): boolean {
  return speech.lastStartTs > lineEnd + TALK_ON_MARGIN_MS;
}

export function evaluate(s: AutoSnapshot, now: number): AutoDecision {
  if (!s.autoAnswer || !s.listening) return { kind: "off" };
  const { answeredUpTo, lastAnswerAt } = s.marks;
  const v = newestInterviewerFinal(s.transcript);
  if (!v || v.ts_ms <= answeredUpTo) return { kind: "answered" };
  const phrasing = recentText(s.transcript, v);
  const answered = new Set(
    s.transcript
      .filter((e) => isFinal(e) && e.channel === "interviewer" && e.ts_ms <= answeredUpTo)
      .map((e) => normalizeText(e.text)),
  );
  const fresh = recentLines(s.transcript, v).filter(
    (e) => e.ts_ms > answeredUpTo && !answered.has(normalizeText(e.text)),
  );
  if (fresh.length === 0) return { kind: "absorb", answeredUpTo: v.ts_ms };
  const freshText = fresh.map((e) => e.text).join(" ");
  if (!looksLikeQuestion(freshText)) return { kind: "gathering" };
  let wait = answerDelay(phrasing);
  if (now - lastAnswerAt < LINE_WINDOW_MS) wait = Math.max(wait, RECENT_ANSWER_FLOOR_MS);
  if (wait === Infinity) return { kind: "unfinished" };
  if (s.speech.active || talkingOn(s.speech, v.end_ms)) {
    return freshText.includes("?") && now - lastAnswerAt >= TALKING_SPACING_MS ? { kind: "trigger" } : { kind: "talking" };
  }
  const delay = s.speech.endedAtWall === 0 ? NO_SPEECH_WAIT_MS : Math.max(0, wait - (now - s.speech.endedAtWall));
  return { kind: "arm", delay, lineEnd: v.end_ms };
}

// A final line of the interviewer's is still on its way: they are talking, went quiet since
// their newest final line arrived, or started speaking after that line's end (a slow decode
// of an earlier segment can deliver its line after they went quiet again).
export function interviewerLinePending(list: readonly TranscriptEvent[], speech: SpeechState): boolean {
  if (speech.active || speech.lineDue) return true;
  const last = newestInterviewerFinal(list);
  return speech.lastStartTs > (last ? last.end_ms : 0);
}

// An interviewer line newer than the last answer has landed: a request for it may take the place
// of an answer to older lines that is still streaming.
export function unansweredInterviewerLine(list: readonly TranscriptEvent[], marks: AnswerMarks): boolean {
  const l = latestQuestionLine(list);
  return l !== null && l.channel === "interviewer" && l.ts_ms > marks.answeredUpTo;
}

// Read at the timer's expiry: the interviewer has not started again since the line.
export function stillQuiet(speech: SpeechState, lineEnd: number): boolean {
  return !speech.active && !talkingOn(speech, lineEnd);
}

export interface Gathering {
  text: string;
  // Where the answered span begins; the conversation sent along ends before it.
  start: number;
  // The marks after the gathering.
  marks: AnswerMarks;
}

// Every final line of the newest question line's channel since the last answer, at most 90 s
// before it; with nothing new, the last 25 s of that line are answered again.
export function gather(list: readonly TranscriptEvent[], marks: AnswerMarks, now: number): Gathering | null {
  const l = latestQuestionLine(list);
  if (!l) return null;
  const lines = list.filter(
    (e) =>
      isFinal(e) &&
      e.channel === l.channel &&
      e.ts_ms > marks.answeredUpTo &&
      e.ts_ms <= l.ts_ms &&
      l.ts_ms - e.ts_ms <= GATHER_WINDOW_MS,
  );
  return {
    text: lines.length > 0 ? lines.map((e) => e.text).join(" ") : recentText(list, l),
    start: lines.length > 0 ? lines[0].ts_ms : l.ts_ms,
    marks: { answeredUpTo: l.ts_ms, prevAnsweredUpTo: marks.answeredUpTo, lastAnswerAt: now },
  };
}

// Said in the conversation sent with a hidden answer while the visible one has no text yet.
export const MID_STREAM_NOTE = "(you are answering this right now — the reply is mid-stream)";

// Words that say nothing about which question was asked.
export const STOP_WORDS: ReadonlySet<string> = new Set([
  "a", "an", "the", "is", "are", "was", "were", "do", "does", "did", "what", "which", "how", "why", "when",
  "where", "who", "whom", "whose", "can", "could", "would", "should", "will", "your", "you", "my", "me", "i",
  "we", "our", "their", "they", "them", "this", "that", "these", "those", "of", "to", "in", "on", "for", "and",
  "or", "with", "about", "it", "as", "at", "be", "been", "being", "have", "has", "had", "if", "then", "so",
  "tell", "explain", "describe", "give", "more", "some", "any", "one",
]);

function tokens(text: string): Set<string> {
  return new Set(
    normalizeText(text)
      .split(" ")
      .filter((w) => w.length >= 3 && !STOP_WORDS.has(w)),
  );
}

// Jaccard similarity of the two texts' content words, 0 when either has none.
export function questionSimilarity(a: string, b: string): number {
  const ta = tokens(a);
  const tb = tokens(b);
  if (ta.size === 0 || tb.size === 0) return 0;
  let shared = 0;
  for (const w of ta) if (tb.has(w)) shared++;
  return shared / (ta.size + tb.size - shared);
}

export interface FollowUp {
  question: string;
  answer: string;
  provider: string;
  model: string;
}

// Predicted questions answered in advance, keyed by their normalised text, oldest first.
export class FollowUpCache {
  #entries = new Map<string, FollowUp>();
  busy = false;

  get size(): number {
    return this.#entries.size;
  }

  has(key: string): boolean {
    return this.#entries.has(key);
  }

  questions(): string[] {
    return [...this.#entries.values()].map((f) => f.question);
  }

  put(key: string, entry: FollowUp): void {
    this.#entries.set(key, entry);
    while (this.#entries.size > FOLLOW_UP_CACHE_SIZE) {
      this.#entries.delete(this.#entries.keys().next().value as string);
    }
  }

  // Removes and gives the best match of at least 0.5; a later entry wins a tie.
  take(question: string): FollowUp | null {
    let best: string | null = null;
    let bestScore = FOLLOW_UP_MIN_SIMILARITY;
    for (const [key, entry] of this.#entries) {
      const s = questionSimilarity(question, entry.question);
      if (s >= bestScore) {
        bestScore = s;
        best = key;
      }
    }
    if (best === null) return null;
    const hit = this.#entries.get(best)!;
    this.#entries.delete(best);
    return hit;
  }

  clear(): void {
    this.#entries.clear();
    this.busy = false;
  }
}

export function followUpPrompt(question: string, answer: string): string {
  return [
    "You are predicting an interviewer's NEXT questions in a live interview.",
    "",
    "Ignore any earlier instruction about writing a spoken answer — output ONLY a plain list.",
    "",
    "The interviewer asked:",
    "<<<",
    question.slice(0, 500),
    ">>>",
    "The candidate answered:",
    "<<<",
    answer.slice(0, 1_500),
    ">>>",
    "",
    `List the ${FOLLOW_UPS_ASKED} single most likely follow-up questions the interviewer asks next. ` +
      'Strongly favor: a definition of any specific technology, tool, framework, method or term the answer named (for example "What is FastAPI?"); ' +
      "a drill-down on a specific claim, number, or trade-off just stated; and the obvious next step in this topic. " +
      "One question per line. No numbering, no answers, no preamble.",
  ].join("\n");
}

// The usable predicted questions of a reply: list markers stripped, questions only, none already
// cached, the first two.
export function predictedQuestions(reply: string, known: (key: string) => boolean): string[] {
  const out: string[] = [];
  for (const line of reply.split("\n")) {
    const q = line.replace(/^[\s\d.)\]*-]+/, "").trim();
    if (q.length > 6 && q.includes("?") && !known(normalizeText(q))) out.push(q);
    if (out.length === FOLLOW_UPS_ANSWERED) break;
  }
  return out;
}
