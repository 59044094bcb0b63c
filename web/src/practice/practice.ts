// Practice mode: the model plays the interviewer, one question at a time or a five-question mock,
// and each answer gets feedback weighed with its measured delivery. Every request is a silent
// visible answer, so it fills the Session tab's pane and never the overlay.
import type { Invoker } from "../frame/commands";
import type { Prefs } from "../frame/prefs";
import { Store } from "../frame/store";
import type { AnswerPane } from "../session/answers";
import { recentLines, type TranscriptEvent } from "../session/transcript";
import {
  MOCK_QUESTIONS,
  SPOKEN_TAIL_MS,
  answerFeedbackPrompt,
  deliveryMetrics,
  deliveryText,
  mockDebriefPrompt,
  practiceQuestionPrompt,
  type Coverage,
  type PracticeTurn,
} from "./coach";

export interface MockState {
  total: number;
  turns: PracticeTurn[];
}

export interface PracticeState {
  mock: MockState | null;
  question: string;
  answer: string;
  spokenMs: number | null;
  coverage: Coverage | null;
  feedbackGiven: boolean;
  // Wall clock of the question's display; the answer timer runs while it is set.
  shownAt: number | null;
  awaitingQuestion: boolean;
}

export interface PracticeDeps {
  bridge: Invoker;
  pane: AnswerPane;
  prefs: () => Prefs;
  transcript: () => readonly TranscriptEvent[];
  now: () => number;
}

function asCoverage(v: unknown): Coverage | null {
  if (v === null || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const list = (x: unknown) => (Array.isArray(x) ? x.filter((s): s is string => typeof s === "string") : []);
  return { matched: list(o.matched), missed: list(o.missed) };
}

export class Practice extends Store<PracticeState> {
  constructor(private readonly deps: PracticeDeps) {
    super({
      mock: null,
      question: "",
      answer: "",
      spokenMs: null,
      coverage: null,
      feedbackGiven: false,
      shownAt: null,
      awaitingQuestion: false,
    });
    deps.pane.onEnd((end) => {
      if (!this.state.awaitingQuestion) return;
      if (end.ok) this.set({ awaitingQuestion: false, question: end.streamed.trim(), shownAt: this.deps.now() });
      else this.set({ awaitingQuestion: false });
    });
  }

  #request(question: string): Promise<string> {
    return this.deps.pane.requestAnswer({ question, answerMode: null, silent: true });
  }

  async askPracticeQuestion(asked: readonly string[] = []): Promise<void> {
    if (this.deps.pane.status === "streaming") return;
    this.set({
      question: "",
      answer: "",
      coverage: null,
      feedbackGiven: false,
      shownAt: null,
      awaitingQuestion: true,
    });
    const text = await this.#request(practiceQuestionPrompt(this.deps.prefs().answerMode, asked));
    // A request refused before any answer event (or one that gave nothing) leaves no question
    // pending, so the next unrelated answer does not become one.
    if (!text) this.set({ awaitingQuestion: false });
  }

  // The mock's next question, told which ones were asked already.
  askNext(): Promise<void> {
    return this.askPracticeQuestion(this.state.mock?.turns.map((t) => t.q) ?? []);
  }

  startMock(): Promise<void> {
    this.set({ mock: { total: MOCK_QUESTIONS, turns: [] } });
    return this.askPracticeQuestion([]);
  }

  endMock(): void {
    this.set({ mock: null, feedbackGiven: false, shownAt: null, question: "", answer: "" });
  }

  finishMock(): void {
    const mock = this.state.mock;
    if (!mock || mock.turns.length === 0) return;
    void this.#request(mockDebriefPrompt(mock.turns));
    this.endMock();
  }

  // Typing replaces the answer; a typed answer has no spoken duration.
  setAnswer(answer: string): void {
    this.set({ answer, spokenMs: null });
  }

  // The candidate's last 25 s of speech up to their newest final line.
  useSpokenAnswer(): void {
    const transcript = this.deps.transcript();
    let last: TranscriptEvent | null = null;
    for (let i = transcript.length - 1; i >= 0 && !last; i--) {
      if (transcript[i].kind === "final" && transcript[i].channel === "candidate") last = transcript[i];
    }
    if (!last) return;
    const lines = recentLines(transcript, last);
    this.set({
      answer: lines.map((e) => e.text).join(" "),
      spokenMs: last.ts_ms - lines[0].ts_ms + SPOKEN_TAIL_MS,
    });
  }

  async getFeedback(): Promise<void> {
    const { question, answer, shownAt, spokenMs } = this.state;
    if (!question || !answer.trim()) return;
    const secs = shownAt !== null ? Math.round((this.deps.now() - shownAt) / 1_000) : null;
    this.set({ shownAt: null });
    const metrics = deliveryMetrics(answer, spokenMs);
    const coverage = await this.deps.bridge.invoke("jd_coverage", { answer }).then(asCoverage, () => null);
    this.set({ coverage });
    const delivery = deliveryText(metrics, secs, coverage);
    const mock = this.state.mock;
    if (mock) {
      this.set({
        mock: { ...mock, turns: [...mock.turns, { q: question, a: answer, secs: secs ?? 0 }] },
        feedbackGiven: true,
      });
    }
    await this.#request(answerFeedbackPrompt(question, answer, delivery));
  }
}
