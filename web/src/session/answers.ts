// Answer requests and the answer pane: one builder for every request's arguments, one routine for
// visible answers, and the pane that the answer events fill. No DOM; the bridge is injected.
import type { Invoker } from "../frame/commands";
import type { Emits } from "../frame/events";
import type { Prefs } from "../frame/prefs";
import { AnswerText } from "../answer/text";
import { Listeners, Store } from "../frame/store";
import { isDelivered, type AnswerMarks, type ConvPair, type TranscriptEvent } from "./transcript";

export type AnswerStatus = "idle" | "streaming" | "done" | "error";

export interface BackendInfo {
  backend: string;
  provider: string;
  model: string;
  question: string;
}

export interface AnswerPaneState {
  text: string;
  // The same text for the renderer, which takes only what each token adds.
  answer: AnswerText;
  status: AnswerStatus;
  latency: number | null;
  // The answer's stream ended before its end: what shows is incomplete.
  cutShort: boolean;
  backend: BackendInfo | null;
  error: string | null;
}

export function idlePane(): AnswerPaneState {
  return {
    text: "",
    answer: new AnswerText(),
    status: "idle",
    latency: null,
    cutShort: false,
    backend: null,
    error: null,
  };
}

export interface AssistArgs {
  question: string;
  delivered: boolean;
  mode: string;
  answerMode: string | null;
  localBaseUrl: string;
  localFastModel: string;
  localDeepModel: string;
  cloudProvider: string;
  cloudModel: string;
  cloudBackups: { provider: string; model: string }[];
  persona: string;
  preferDeep: true | null;
  conversation: ConvPair[];
  silent: boolean;
  bare: boolean;
  cloudOnly: boolean;
  solveContext: string;
  manual: boolean;
  prefetch: boolean;
  speculative: boolean;
  chat: boolean;
}

// What a caller asks for; omitted flags are false, an omitted override is none.
export interface AssistRequest {
  question: string;
  // The empty choice ("General") goes out as null.
  answerMode?: string | null;
  preferDeep?: boolean | null;
  conversation?: ConvPair[];
  silent?: boolean;
  bare?: boolean;
  providerOverride?: string | null;
  manual?: boolean;
  prefetch?: boolean;
  speculative?: boolean;
  chat?: boolean;
}

type AnswerPrefs = Pick<
  Prefs,
  "mode" | "answerMode" | "baseUrl" | "fastModel" | "deepModel" | "cloudProvider" | "cloudModel" | "cloudBackups" | "persona"
>;

// What the builder reads from the window at the moment of the request.
export interface AssistContext {
  prefs: AnswerPrefs;
  transcript: readonly TranscriptEvent[];
  marks: AnswerMarks;
  now: number;
  // The active coding exercise of the last finished solve, empty without one.
  solveContext: string;
}

export function buildAssistArgs(req: AssistRequest, ctx: AssistContext): AssistArgs {
  const { prefs } = ctx;
  const override = req.providerOverride ? req.providerOverride : null;
  const silent = req.silent === true;
  const bare = req.bare === true;
  return {
    question: req.question,
    delivered: isDelivered(ctx.transcript, ctx.marks.prevAnsweredUpTo, ctx.now - ctx.marks.lastAnswerAt),
    mode: prefs.mode,
    answerMode: req.answerMode ? req.answerMode : null,
    localBaseUrl: prefs.baseUrl,
    localFastModel: prefs.fastModel,
    localDeepModel: prefs.deepModel,
    cloudProvider: override ?? prefs.cloudProvider,
    cloudModel: override ? "" : prefs.cloudModel,
    cloudBackups: override
      ? []
      : prefs.cloudBackups.filter((b) => b.provider !== "").map((b) => ({ provider: b.provider, model: b.model })),
    persona: prefs.persona,
    preferDeep: req.preferDeep === true ? true : null,
    conversation: req.conversation ?? [],
    silent,
    bare,
    cloudOnly: override !== null,
    solveContext: silent || bare ? "" : ctx.solveContext,
    manual: req.manual === true,
    prefetch: req.prefetch === true,
    speculative: req.speculative === true,
    chat: req.chat === true,
  };
}

export interface AnswerBridge extends Invoker, Emits {}

// A request whose caller only needs the returned text (solve legs, vision, comprehension): the
// native side sends no events for it, so the visible pane and the overlay are left alone.
export async function generateHidden(bridge: AnswerBridge, args: Record<string, unknown>): Promise<string> {
  const text = await bridge.invoke("assist_generate", { args: { ...args, prefetch: true } });
  return typeof text === "string" ? text : "";
}

export interface VisibleRequest extends Omit<AssistRequest, "question" | "prefetch" | "speculative"> {
  question?: string;
  seed?: string;
}

export interface AnswerDeps {
  bridge: AnswerBridge;
  // The builder's view of the window at this moment, and the question box.
  context: () => AssistContext;
  questionBox: () => string;
}

type Waiter = (text: string) => void;

export interface AnswerEnd {
  ok: boolean;
  streamed: string;
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function backendInfo(payload: unknown): BackendInfo {
  const p = (payload ?? {}) as Record<string, unknown>;
  return { backend: str(p.backend), provider: str(p.provider), model: str(p.model), question: str(p.question) };
}

// How long a stopped answer has to send its last events before it is let go.
export const STOP_WAIT_MS = 5_000;

// The answer pane and the routine behind every visible request.
export class AnswerPane extends Store<AnswerPaneState> {
  #streamed = "";
  #waiters: Waiter[] = [];
  // Set when the pane was emptied while an answer was still being written: the rest of that
  // answer's events are dropped, up to the next request.
  #dropping = false;
  #requests = 0;
  #statusListeners = new Listeners<AnswerStatus>();
  #endListeners = new Listeners<AnswerEnd>();
  // Set while a multi-model solve runs: the four answer events are then ignored.
  suppressAnswerEvents = false;

  constructor(private readonly deps: AnswerDeps) {
    super(idlePane());
  }

  // Read at any moment, not only as of the last redraw.
  get status(): AnswerStatus {
    return this.state.status;
  }

  get streamed(): string {
    return this.#streamed;
  }

  // Called on every change of the status (the queued-answer reveal hangs here).
  onStatus(listener: (s: AnswerStatus) => void): () => void {
    return this.#statusListeners.add(listener);
  }

  // Called when an answer's events end it: with its streamed text, or as failed.
  onEnd(listener: (end: AnswerEnd) => void): () => void {
    return this.#endListeners.add(listener);
  }

  #ended(end: AnswerEnd): void {
    this.#endListeners.notify(end);
  }

  protected override set(change: Partial<AnswerPaneState>): void {
    const before = this.state.status;
    super.set(change.text === undefined || change.answer ? change : { ...change, answer: new AnswerText(change.text) });
    if (this.state.status !== before) this.#statusListeners.notify(this.state.status);
  }

  // A promise of the text of the next visible request made through `requestAnswer`, settled by
  // that request's own result (empty when it is refused or fails), never by some other answer
  // that happens to end first.
  nextAnswer(): Promise<string> {
    return new Promise((resolve) => this.#waiters.push(resolve));
  }

  #settle(text: string): void {
    const waiters = this.#waiters;
    this.#waiters = [];
    for (const w of waiters) w(text);
  }

  async requestAnswer(req: VisibleRequest = {}): Promise<string> {
    const question = req.question ?? this.deps.questionBox();
    if (!question.trim() || this.status === "streaming") {
      this.#settle("");
      return "";
    }
    const seed = req.seed ?? "";
    this.#streamed = "";
    this.#dropping = false;
    const mine = ++this.#requests;
    this.set({ text: seed, error: null, latency: null, cutShort: false, backend: null, status: "streaming" });
    const ctx = this.deps.context();
    const answerMode = req.answerMode === undefined ? ctx.prefs.answerMode : req.answerMode;
    if (!req.silent) this.deps.bridge.emit("answer-seed", seed).catch(() => {});
    const args = buildAssistArgs({ ...req, question, answerMode, prefetch: false, speculative: false }, ctx);
    let text: string;
    try {
      text = str(await this.deps.bridge.invoke("assist_generate", { args }));
    } catch (e) {
      // Not over a pane emptied or taken by a later request since.
      if (mine === this.#requests && !this.#dropping) this.set({ error: String(e), status: "error" });
      text = "";
    }
    this.#settle(text);
    return text;
  }

  cancel(): void {
    this.deps.bridge.invoke("assist_cancel").catch(() => {});
  }

  // Stops the answer being written; settles once its last events came (its end), or after
  // STOP_WAIT_MS when they do not.
  stop(): Promise<void> {
    if (this.status !== "streaming") return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        off();
        clearTimeout(timer);
        resolve();
      };
      const off = this.onStatus((s) => {
        if (s !== "streaming") done();
      });
      const timer = setTimeout(done, STOP_WAIT_MS);
      this.cancel();
    });
  }

  onStarted(payload: unknown): void {
    if (this.suppressAnswerEvents || this.#dropping) return;
    this.#streamed = "";
    this.set({ backend: backendInfo(payload) });
  }

  onToken(payload: unknown): void {
    if (this.suppressAnswerEvents || this.#dropping) return;
    const chunk = str(payload);
    this.#streamed += chunk;
    // Neither string is read here: a string built a token at a time costs its length when read.
    this.state.answer.append(chunk);
    const change = { text: this.state.text + chunk, answer: this.state.answer };
    if (this.state.text === "") this.set(change);
    else this.setQuiet(change);
  }

  onDone(payload: unknown): void {
    if (this.suppressAnswerEvents || this.#dropping) return;
    const p = (payload ?? {}) as Record<string, unknown>;
    const latency = typeof p.latency_ms === "number" ? p.latency_ms : null;
    this.set({ latency, cutShort: p.cut_short === true, backend: backendInfo(payload), status: "done" });
    this.#ended({ ok: true, streamed: this.#streamed });
  }

  onError(payload: unknown): void {
    if (this.suppressAnswerEvents || this.#dropping) return;
    this.set({ error: str(payload), status: "error" });
    this.#ended({ ok: false, streamed: "" });
  }

  // Before an answer the page already holds is replayed into the pane.
  clearAnswer(): void {
    this.#dropping = false;
    this.set({ text: "", error: null });
  }

  // A failed user action outside the answer itself (say a key that could not be saved) shows on
  // the answer error line.
  showError(text: string): void {
    this.set({ error: text });
  }

  // A stored answer brought back from History; not while an answer streams.
  showStored(answer: string): boolean {
    if (this.status === "streaming") return false;
    this.#streamed = "";
    this.set({ text: answer, error: null, latency: null, cutShort: false, backend: null, status: "done" });
    return true;
  }

  // A multi-model solve drives the pane itself: its board is the answer text, and it moves the
  // status, the error line and the backend line as it goes.
  showSolve(change: Partial<Pick<AnswerPaneState, "text" | "status" | "error" | "latency" | "backend">>): void {
    this.set({ ...change, cutShort: false });
  }

  // End session and a wipe: back to the empty idle pane. An answer still being written goes on
  // for a moment (its stop and last words are on the way): they are not drawn.
  reset(): void {
    this.#dropping ||= this.status === "streaming";
    this.#streamed = "";
    this.set(idlePane());
  }
}
