// The main window's live session: listening, the transcript, the microphone, the overlay's status
// and the events that feed them. No DOM; the bridge and the clock are injected so the sequences
// run under unit tests as they do in the window.
import { listenAll, type EventHandlers, type Listens, type OverlayStatus } from "../frame/events";
import { isMainHotkeyAction, type MainHotkeyAction } from "../frame/hotkeyActions";
import type { Prefs } from "../frame/prefs";
import { Listeners, Store } from "../frame/store";
import { Answering, type QueuedAnswer } from "./answering";
import { AnswerPane, type AnswerBridge, type AssistContext } from "./answers";
import {
  applyInterviewerLine,
  applySpeechActivity,
  asTranscriptEvent,
  fileName,
  initialMarks,
  initialSpeech,
  mergeTranscript,
  type AnswerMarks,
  type SpeechState,
  type TranscriptEvent,
} from "./transcript";

export interface LiveBridge extends AnswerBridge, Pick<Listens, "listenOwn"> {}

export interface SessionView {
  listening: boolean;
  busy: boolean;
  sessionModel: string;
  sessionError: string | null;
  micOpen: boolean;
  pttDown: boolean;
  question: string;
  transcript: TranscriptEvent[];
  speech: SpeechState;
  // The push-to-talk combination as the hotkey map holds it, empty when it has none.
  pttCombo: string;
  // Screens snapped for a solve; shown by the overlay.
  snaps: number;
}

export function initialView(): SessionView {
  return {
    listening: false,
    busy: false,
    sessionModel: "",
    sessionError: null,
    micOpen: false,
    pttDown: false,
    question: "",
    transcript: [],
    speech: initialSpeech(),
    pttCombo: "",
    snaps: 0,
  };
}

export type { OverlayStatus };

// One hotkey step of the overlay's opacity, landing on a multiple of 0.05 within 0..1.
export function opacityStep(current: number, delta: number): number {
  return Math.min(1, Math.max(0, Math.round((current + delta) * 20) / 20));
}

export interface LiveDeps {
  bridge: LiveBridge;
  now: () => number;
  prefs: () => Prefs;
  updatePrefs: (change: Partial<Prefs>) => void;
}

type Hook = () => void;

export class LiveSession extends Store<SessionView> {
  #resetHooks = new Listeners<void>();
  #clearHooks = new Listeners<void>();
  #lastOverlay = "";
  // Kept outside the view: moving them does not redraw.
  marks: AnswerMarks = initialMarks();
  queued: QueuedAnswer | null = null;
  // The active coding exercise of the last finished solve, as the solve workflow holds it.
  solveContextOf: () => string = () => "";
  // Actions that later parts of the window handle (answering, solving), by hotkey action name.
  readonly hotkeyHandlers = new Map<MainHotkeyAction, Hook>();
  readonly pane: AnswerPane;
  readonly answering: Answering;

  constructor(private readonly deps: LiveDeps) {
    super(initialView());
    this.pane = new AnswerPane({
      bridge: deps.bridge,
      context: () => this.assistContext(),
      questionBox: () => this.state.question,
    });
    this.hotkeyHandlers.set("listen-toggle", () => void this.toggleListening());
    this.hotkeyHandlers.set("session-end", () => void this.endSession());
    this.hotkeyHandlers.set("overlay-opacity-up", () => this.stepOpacity(0.1));
    this.hotkeyHandlers.set("overlay-opacity-down", () => this.stepOpacity(-0.1));
    this.answering = new Answering(this, deps);
  }

  get view(): SessionView {
    return this.state;
  }

  assistContext(): AssistContext {
    return {
      prefs: this.deps.prefs(),
      transcript: this.state.transcript,
      marks: this.marks,
      now: this.deps.now(),
      solveContext: this.solveContextOf(),
    };
  }

  // Runs at Listen and at End session, where the follow-up cache is emptied.
  onReset(hook: Hook): () => void {
    return this.#resetHooks.add(hook);
  }

  // Runs when the interview is cleared from the window, by End session or by a wipe of all data
  // (the last solve and the snaps go with it).
  onClear(hook: Hook): () => void {
    return this.#clearHooks.add(hook);
  }

  protected override set(change: Partial<SessionView>): void {
    super.set(change);
    this.#announceIfChanged();
  }

  overlayStatus(): OverlayStatus {
    const v = this.state;
    return { listening: v.listening, micOpen: v.micOpen, pttDown: v.pttDown, mode: this.deps.prefs().mode, snaps: v.snaps };
  }

  announceOverlay(): void {
    const status = this.overlayStatus();
    this.#lastOverlay = JSON.stringify(status);
    // The shell keeps it for the overlay and sends it there.
    this.deps.bridge.invoke("overlay_status_set", status).catch(() => {});
  }

  // Called on every view change and whenever the preferences change (the routing mode is part of it).
  #announceIfChanged(): void {
    if (JSON.stringify(this.overlayStatus()) !== this.#lastOverlay) this.announceOverlay();
  }

  // The routing mode is part of the overlay's status; the auto-answer switch starts or stops
  // the automatic answering.
  prefsChanged(): void {
    this.#announceIfChanged();
    this.answering.evaluate();
  }

  setQuestion(question: string): void {
    this.set({ question });
  }

  // A question and answer from History shown in the panes (not while an answer streams).
  showStoredAnswer(question: string, answer: string): void {
    if (this.pane.showStored(answer)) this.setQuestion(question);
  }

  setSnaps(snaps: number): void {
    this.set({ snaps });
  }

  #resetSessionMarks(): void {
    this.marks = { ...this.marks, answeredUpTo: -1, prevAnsweredUpTo: -1 };
    this.#resetHooks.notify();
  }

  async toggleListening(): Promise<void> {
    if (this.state.busy) return;
    if (this.state.listening) return this.#stop();
    const prefs = this.deps.prefs();
    this.set({ busy: true, sessionError: null });
    try {
      await this.deps.bridge.invoke("session_start", { modelPath: prefs.whisperPath, sttMode: prefs.sttMode });
    } catch (e) {
      this.set({ busy: false, sessionError: String(e) });
      return;
    }
    // Local routing promises that nothing leaves the machine, so no connection is opened then.
    if (prefs.mode !== "local") {
      this.deps.bridge.invoke("warm_connection", { provider: prefs.cloudProvider }).catch(() => {});
    }
    this.#resetSessionMarks();
    this.marks.lastAnswerAt = this.deps.now();
    this.set({
      speech: initialSpeech(),
      sessionModel: fileName(prefs.whisperPath),
      listening: true,
      busy: false,
    });
  }

  async #stop(): Promise<void> {
    this.set({ busy: true, sessionError: null });
    try {
      await this.deps.bridge.invoke("session_stop");
      this.set({ listening: false, sessionModel: "", busy: false });
    } catch (e) {
      this.set({ sessionError: String(e), busy: false });
    }
  }

  async endSession(): Promise<void> {
    if (this.state.busy) return;
    this.set({ busy: true, sessionError: null });
    this.pane.cancel();
    try {
      await this.deps.bridge.invoke("session_end");
    } catch (e) {
      this.set({ sessionError: String(e), busy: false });
      return;
    }
    this.#clearInterview();
    this.set({ listening: false, sessionModel: "", speech: initialSpeech(), busy: false });
  }

  // After all stored data was deleted: nothing of that interview stays on screen in either
  // window. A session still listening goes on with an empty view.
  dataWiped(): void {
    this.pane.cancel();
    this.#clearInterview();
  }

  // Everything the windows show or remember of the interview: the transcript, the question, the
  // answer pane, an answer still being prepared, the marks, the follow-ups, the last solve and
  // the snaps, and the overlay's answers.
  #clearInterview(): void {
    this.queued = null;
    this.pane.reset();
    this.#clearHooks.notify();
    this.#resetSessionMarks();
    this.set({ transcript: [], question: "", snaps: 0 });
    this.deps.bridge.emit("overlay-clear").catch(() => {});
  }

  toggleMic(): void {
    const before = this.state.micOpen;
    this.set({ micOpen: !before });
    this.deps.bridge.invoke("mic_open_set", { open: !before }).catch(() => {
      // Put the switch back unless something else moved it meanwhile.
      if (this.state.micOpen === !before) this.set({ micOpen: before });
    });
  }

  // Stores the overlay's opacity and tells the overlay (the settings slider and the hotkeys).
  setOpacity(v: number): void {
    this.deps.updatePrefs({ overlayOpacity: v });
    this.deps.bridge.emit("overlay-opacity", v).catch(() => {});
  }

  stepOpacity(delta: number): void {
    this.setOpacity(opacityStep(this.deps.prefs().overlayOpacity, delta));
  }

  // The Generate button: a manual request with an empty conversation.
  generate(): Promise<string> {
    return this.pane.requestAnswer({ manual: true });
  }

  // Ctrl+Enter in the question box: the same, but not marked manual.
  generateFromKeyboard(): Promise<string> {
    return this.pane.requestAnswer({});
  }

  answerLine(line: TranscriptEvent): void {
    void this.answering.answerLine(line);
  }

  answerLatest(): void {
    this.hotkeyHandlers.get("answer-latest")?.();
  }

  toggleOverlay(): void {
    this.deps.bridge.invoke("overlay_toggle").catch(() => {});
  }

  handleHotkey(action: unknown): void {
    if (!isMainHotkeyAction(action)) return;
    this.hotkeyHandlers.get(action)?.();
  }

  onTranscript(payload: unknown): void {
    const event = asTranscriptEvent(payload);
    if (!event) return;
    const transcript = mergeTranscript(this.state.transcript, event);
    if (event.channel === "interviewer" && event.kind === "final") {
      this.set({ transcript, speech: applyInterviewerLine(this.state.speech) });
    } else {
      this.set({ transcript });
    }
  }

  onSpeechActivity(payload: unknown): void {
    const p = payload !== null && typeof payload === "object" ? (payload as Record<string, unknown>) : {};
    this.set({ speech: applySpeechActivity(this.state.speech, p, this.deps.now()) });
  }

  onError(payload: unknown): void {
    const message = (payload as { message?: unknown } | null)?.message;
    if (typeof message === "string") this.set({ sessionError: message });
  }

  // Registers every listener of the main window and asks for the start-up values; gives the
  // function that removes the listeners again.
  attach(): () => void {
    const b = this.deps.bridge;
    const on: EventHandlers = {
      transcript: (p) => this.onTranscript(p),
      "speech-activity": (p) => this.onSpeechActivity(p),
      error: (p) => this.onError(p),
      ptt: (p) => this.set({ pttDown: p === true }),
      "mic-toggle": () => this.toggleMic(),
      "solve-retry": (p) => this.handleHotkey(p),
      "overlay-ask": (p) => void this.answering.askTyped(p),
      hotkey: (p) => this.handleHotkey(p),
      "assist-started": (p) => this.pane.onStarted(p),
      "assist-token": (p) => this.pane.onToken(p),
      "assist-done": (p) => this.pane.onDone(p),
      "assist-error": (p) => this.pane.onError(p),
    };
    // Answers routed to one window arrive at every window's page; take only ours and broadcasts.
    const pending = listenAll((event, handler) => b.listenOwn(event, handler), on);
    let detached = false;

    b.invoke("mic_open_get")
      .then((open) => {
        if (!detached && typeof open === "boolean") this.set({ micOpen: open });
      })
      .catch(() => {});
    b.invoke("hotkeys_get")
      .then((map) => {
        const combo = (map as Record<string, unknown> | null)?.["push-to-talk"];
        if (!detached && typeof combo === "string") this.set({ pttCombo: combo });
      })
      .catch(() => {});
    this.announceOverlay();

    return () => {
      detached = true;
      for (const p of pending) void p.then((off) => off());
    };
  }
}
