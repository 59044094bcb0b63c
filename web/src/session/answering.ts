// Answering on request and by itself: the hotkey, the Answer button, a clicked line, a question
// typed in the overlay, the automatic timer, the hidden answer queued while another streams and
// the follow-ups answered in advance. The decisions are the pure ones of auto.ts; this is the shell
// that reads the live state, keeps the one timer and talks to the bridge.
import type { MainHotkeyAction } from "../frame/hotkeyActions";
import type { Prefs } from "../frame/prefs";
import { buildAssistArgs, type AnswerBridge, type AnswerPane, type AssistContext, type AssistRequest } from "./answers";
import {
  FollowUpCache,
  MID_STREAM_NOTE,
  PENDING_LINE_WAIT_MS,
  SPEAKING_WAIT_CAP_MS,
  STOP_WAIT_MS,
  evaluate,
  followUpPrompt,
  gather,
  interviewerLinePending,
  predictedQuestions,
  stillQuiet,
  unansweredInterviewerLine,
  type FollowUp,
} from "./auto";
import {
  conversationPairs,
  latestQuestionLine,
  normalizeText,
  recentText,
  type AnswerMarks,
  type SpeechState,
  type TranscriptEvent,
} from "./transcript";

// A hidden answer asked for while another one streams, shown once that one ends.
export interface QueuedAnswer {
  question: string;
  prevAnsweredUpTo: number;
  ready: string | null;
}

// What answering reads of the live session's view.
export interface AnsweringView {
  listening: boolean;
  question: string;
  transcript: TranscriptEvent[];
  speech: SpeechState;
}

// The live session as answering drives it; the session hands itself over.
export interface AnsweringHost {
  readonly view: AnsweringView;
  readonly pane: AnswerPane;
  readonly hotkeyHandlers: Map<MainHotkeyAction, () => void>;
  marks: AnswerMarks;
  queued: QueuedAnswer | null;
  assistContext(): AssistContext;
  setQuestion(question: string): void;
  subscribe(listener: (v: AnsweringView) => void): () => void;
  onReset(hook: () => void): () => void;
}

export interface AnsweringDeps {
  bridge: AnswerBridge;
  now: () => number;
  prefs: () => Prefs;
}

interface PendingCommit {
  question: string;
  hit: FollowUp;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

// The provider a follow-up answered by the local endpoint is kept and shown under.
const LOCAL_PROVIDER = "local";

export class Answering {
  readonly followUps = new FollowUpCache();
  #timer: ReturnType<typeof setTimeout> | null = null;
  // A cached follow-up found while another answer streams: the answer events carry no request
  // id, so committing it then would mix both answers in the overlay.
  #pendingCommit: PendingCommit | null = null;
  // Bumped at every reset, so a follow-up run of the previous session does not fill the new cache.
  #epoch = 0;
  // The speech counter when a wait for the interviewer's line ran out: that speech brought no
  // line (noise the transcription dropped), so the next request does not wait for it again.
  #gaveUpAt = -1;
  #waiting = false;
  // Raised whenever a visible answer is stopped for a newer question: the stopped one's follow-ups
  // are not predicted.
  #superseded = 0;
  #seen: { transcript: unknown; listening: boolean; seq: number } | null = null;

  constructor(
    private readonly live: AnsweringHost,
    private readonly deps: AnsweringDeps,
  ) {
    live.hotkeyHandlers.set("answer-latest", () => void this.requestLatest());
    live.onReset(() => {
      this.followUps.clear();
      this.#epoch++;
      this.#pendingCommit = null;
      this.#gaveUpAt = -1;
    });
    live.subscribe((v) => {
      const s = this.#seen;
      if (s && s.transcript === v.transcript && s.listening === v.listening && s.seq === v.speech.seq) return;
      this.#seen = { transcript: v.transcript, listening: v.listening, seq: v.speech.seq };
      this.evaluate();
    });
    live.pane.onStatus(() => {
      this.#commitPending();
      this.revealQueued();
      this.evaluate();
    });
  }

  get timerArmed(): boolean {
    return this.#timer !== null;
  }

  #cancelTimer(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  // Runs on every change of the transcript, listening, the speech state, the answer status and
  // the auto-answer switch.
  evaluate(): void {
    this.#cancelTimer();
    const now = this.deps.now();
    const v = this.live.view;
    const decision = evaluate(
      {
        autoAnswer: this.deps.prefs().autoAnswer,
        listening: v.listening,
        transcript: v.transcript,
        marks: this.live.marks,
        speech: v.speech,
      },
      now,
    );
    if (decision.kind === "absorb") {
      this.live.marks = { ...this.live.marks, answeredUpTo: decision.answeredUpTo };
    } else if (decision.kind === "trigger") {
      this.live.marks = { ...this.live.marks, lastAnswerAt: now };
      this.autoTrigger();
    } else if (decision.kind === "arm") {
      const lineEnd = decision.lineEnd;
      this.#timer = setTimeout(() => {
        this.#timer = null;
        if (stillQuiet(this.live.view.speech, lineEnd)) this.autoTrigger();
      }, decision.delay);
    }
  }

  autoTrigger(): void {
    if (this.live.queued) return;
    if (this.live.pane.status === "streaming") this.queueAnswer();
    else void this.answerLatest();
  }

  // The hotkey and the Answer button. Pressed while the interviewer is still asking, or as they
  // stop, their question is not in the transcript yet: answering at once would answer the line
  // before it, so the request waits for that line. It waits as long as they speak, and then at
  // most PENDING_LINE_WAIT_MS from the end of their speech (or from the press, when that came
  // later). Nothing pending, no wait.
  async requestLatest(): Promise<void> {
    if (this.#waiting) return;
    if (this.#linePending()) {
      this.#waiting = true;
      try {
        await this.#lineArrived(this.deps.now());
      } finally {
        this.#waiting = false;
      }
    }
    await this.answerLatest();
  }

  // Whether the answer key acts now; the Answer button, which does what the key does, is enabled
  // exactly then. Idle: a line to answer, or the interviewer's line on its way (the request waits
  // for it). While an answer streams: a newer interviewer line, landed or on its way (pressed in
  // the question's last second), takes its place; a solve is never stopped so.
  get canAnswer(): boolean {
    const v = this.live.view;
    const pane = this.live.pane;
    if (pane.status !== "streaming") return latestQuestionLine(v.transcript) !== null || this.#linePending();
    return !pane.suppressAnswerEvents && (this.canSupersede || this.#linePending());
  }

  // Whether a request may stop the streaming answer now: a newer interviewer line is unanswered,
  // and what streams is an answer, not a solve.
  get canSupersede(): boolean {
    const pane = this.live.pane;
    return (
      pane.status === "streaming" &&
      !pane.suppressAnswerEvents &&
      unansweredInterviewerLine(this.live.view.transcript, this.live.marks)
    );
  }

  #linePending(): boolean {
    const v = this.live.view;
    return v.listening && v.speech.seq !== this.#gaveUpAt && interviewerLinePending(v.transcript, v.speech);
  }

  #lineArrived(pressedAt: number): Promise<void> {
    return new Promise((resolve) => {
      let timer: ReturnType<typeof setTimeout> | null = null;
      let off = () => {};
      const end = () => {
        if (timer !== null) clearTimeout(timer);
        off();
        resolve();
      };
      const check = () => {
        if (!this.#linePending()) return end();
        const speech = this.live.view.speech;
        if (timer !== null) clearTimeout(timer);
        const until = speech.active
          ? pressedAt + SPEAKING_WAIT_CAP_MS
          : Math.max(pressedAt, speech.endedAtWall) + PENDING_LINE_WAIT_MS;
        timer = setTimeout(
          () => {
            this.#gaveUpAt = this.live.view.speech.seq;
            end();
          },
          Math.max(0, until - this.deps.now()),
        );
      };
      off = this.live.subscribe(check);
      check();
    });
  }

  // Every line since the last answer, or the newest line's last 25 s again.
  async answerLatest(): Promise<void> {
    const v = this.live.view;
    const g = gather(v.transcript, this.live.marks, this.deps.now());
    if (!g) return;
    const streaming = this.live.pane.status === "streaming";
    // While an answer streams only a cached follow-up can answer; without one the lines stay
    // unanswered rather than being marked for an answer that is never asked for.
    if (streaming && this.#pendingCommit) return;
    const hit = this.followUps.take(g.text);
    if (streaming && !hit) {
      // Unless the interviewer asked something newer than what streams: that answer is stopped
      // and the newer lines answered in its place.
      if (!this.canSupersede || !(await this.#stopStreaming())) return;
      return this.answerLatest();
    }
    this.live.marks = g.marks;
    this.live.setQuestion(g.text);
    if (hit) {
      this.#pendingCommit = { question: g.text, hit };
      this.#commitPending();
      void this.prefetchFollowUps(g.text, hit.answer);
      return;
    }
    const superseded = this.#superseded;
    const answer = await this.live.pane.requestAnswer({
      question: g.text,
      conversation: conversationPairs(v.transcript, g.start),
    });
    if (answer.trim() && superseded === this.#superseded) await this.prefetchFollowUps(g.text, answer);
  }

  // Stops the visible answer (and with it the hidden ones: a queued answer is dropped, as its
  // lines are answered now) and waits for it to end; false when it does not end in time.
  #stopStreaming(): Promise<boolean> {
    const pane = this.live.pane;
    this.#superseded++;
    this.live.queued = null;
    return new Promise((resolve) => {
      let off = () => {};
      const timer = setTimeout(() => {
        off();
        resolve(false);
      }, STOP_WAIT_MS);
      off = pane.onStatus((status) => {
        if (status === "streaming") return;
        clearTimeout(timer);
        off();
        resolve(true);
      });
      pane.cancel();
    });
  }

  #commitPending(): void {
    const p = this.#pendingCommit;
    if (!p || this.live.pane.status === "streaming") return;
    this.#pendingCommit = null;
    const prefs = this.deps.prefs();
    this.live.pane.clearAnswer();
    this.deps.bridge
      .invoke("assist_commit", {
        question: p.question,
        answer: p.hit.answer,
        provider: p.hit.provider,
        model: p.hit.model,
        localBaseUrl: prefs.baseUrl,
        localFastModel: prefs.fastModel,
      })
      .catch(() => {});
  }

  // One clicked line with its 25-second window.
  answerLine(line: TranscriptEvent): Promise<string> {
    const m = this.live.marks;
    this.live.marks = { ...m, answeredUpTo: Math.max(m.answeredUpTo, line.ts_ms) };
    const transcript = this.live.view.transcript;
    const question = recentText(transcript, line);
    this.live.setQuestion(question);
    return this.live.pane.requestAnswer({
      question,
      conversation: conversationPairs(transcript, line.ts_ms),
      manual: true,
    });
  }

  // A question typed in the overlay, answered in chat form; the marks stay.
  askTyped(typed: unknown): Promise<string> {
    const question = text(typed);
    if (!question.trim()) return Promise.resolve("");
    this.live.setQuestion(question);
    return this.live.pane.requestAnswer({
      question,
      conversation: conversationPairs(this.live.view.transcript, Infinity),
      manual: true,
      chat: true,
    });
  }

  // A hidden answer for the lines since the last one, asked while the visible answer streams.
  queueAnswer(): void {
    const v = this.live.view;
    if (!latestQuestionLine(v.transcript) || this.live.queued) return;
    const g = gather(v.transcript, this.live.marks, this.deps.now());
    if (!g) return;
    this.live.marks = g.marks;
    const conversation = conversationPairs(v.transcript, g.start);
    if (v.question.trim()) {
      conversation.push({ question: v.question, answer: this.live.pane.streamed.trim() || MID_STREAM_NOTE });
    }
    const record: QueuedAnswer = { question: g.text, prevAnsweredUpTo: g.marks.prevAnsweredUpTo, ready: null };
    this.live.queued = record;
    const args = buildAssistArgs({ question: g.text, conversation, prefetch: true, ...this.#answerMode() }, this.live.assistContext());
    this.deps.bridge.invoke("assist_generate", { args }).then(
      (reply) => {
        if (this.live.queued !== record) return;
        record.ready = text(reply);
        this.revealQueued();
      },
      () => {
        if (this.live.queued !== record) return;
        this.live.queued = null;
        // Only when no later gathering or absorbed repeat has moved the mark since.
        if (this.live.marks.answeredUpTo === g.marks.answeredUpTo) {
          this.live.marks = { ...this.live.marks, answeredUpTo: record.prevAnsweredUpTo };
        }
      },
    );
  }

  #answerMode(): Pick<AssistRequest, "answerMode"> {
    return { answerMode: this.deps.prefs().answerMode || null };
  }

  // Shows a finished queued answer once nothing streams.
  revealQueued(): void {
    const q = this.live.queued;
    if (!q || q.ready === null || this.live.pane.status === "streaming") return;
    this.live.queued = null;
    if (!q.ready.trim()) return;
    const prefs = this.deps.prefs();
    // With Answers on "Local only" the local endpoint wrote it, as it writes the follow-ups.
    const local = prefs.mode === "local";
    this.live.setQuestion(q.question);
    this.live.pane.clearAnswer();
    this.deps.bridge
      .invoke("assist_reveal", {
        question: q.question,
        answer: q.ready,
        backend: local ? "local" : "cloud",
        provider: local ? LOCAL_PROVIDER : prefs.cloudProvider,
        model: local ? prefs.fastModel : prefs.cloudModel || prefs.fastModel,
      })
      .catch(() => {});
  }

  async #speculate(req: AssistRequest): Promise<string> {
    const args = buildAssistArgs({ ...req, speculative: true }, this.live.assistContext());
    try {
      return text(await this.deps.bridge.invoke("assist_generate", { args }));
    } catch {
      return "";
    }
  }

  // Predicts the likely next questions and answers two of them in advance, one after the other:
  // with the primary cloud provider alone, or with Answers on "Local only" with the local
  // endpoint, as every other answer then is.
  async prefetchFollowUps(question: string, answer: string): Promise<void> {
    const prefs = this.deps.prefs();
    const local = prefs.mode === "local";
    const provider = local ? LOCAL_PROVIDER : prefs.cloudProvider;
    if (!provider || !question.trim() || !answer.trim() || this.followUps.busy) return;
    const epoch = this.#epoch;
    const model = local ? prefs.fastModel : prefs.cloudModel || "";
    const override = local ? null : provider;
    this.followUps.busy = true;
    try {
      const reply = await this.#speculate({
        question: followUpPrompt(question, answer),
        answerMode: null,
        providerOverride: override,
      });
      if (epoch !== this.#epoch) return;
      for (const q of predictedQuestions(reply, (k) => this.followUps.has(k))) {
        const key = normalizeText(q);
        if (!key) continue;
        const a = await this.#speculate({ question: q, ...this.#answerMode(), providerOverride: override });
        if (epoch !== this.#epoch) return;
        if (a.trim()) this.followUps.put(key, { question: q, answer: a, provider, model });
      }
    } finally {
      if (epoch === this.#epoch) this.followUps.busy = false;
    }
  }
}
