// The overlay's answer state: events in, a drawn snapshot out. No DOM; the bridge, the clock and
// the scrolling are injected so the event sequences run under unit tests as in the window.
import { capAnswer } from "../answer/cap";
import { isNearDuplicate, splitSentences } from "../answer/sentences";
import { AnswerText } from "../answer/text";
import { listenAll, type EventHandlers, type Emits, type Listens } from "../frame/events";
import { shownError } from "../frame/errors";
import { isOverlayHotkeyAction, type OverlayHotkeyAction } from "../frame/hotkeyActions";
import type { Invoker } from "../frame/commands";
import { Store } from "../frame/store";
import type { OverlayStatus } from "../session/live";

export const MAX_PAST_ANSWERS = 30;
export const CRAWL_TICK_MS = 300;
export const PX_PER_WORD = 39;
export const RECT_SAVE_DELAY_MS = 300;
// A new answer does not jump when the one before started this recently, or three within this.
export const JUMP_AFTER_ONE_MS = 10_000;
export const JUMP_AFTER_TWO_MS = 15_000;
export const DEFAULT_ANSWER_COMBO = "Ctrl+Shift+Space";

export interface PastAnswer {
  id: number;
  q: string;
  text: string;
}

export interface StartInfo {
  backend: string;
  provider: string;
  model: string;
  question: string;
}

// The control window's status, as "overlay-state" carries it.
export type { OverlayStatus };

export interface OverlayState {
  currentText: string;
  // The same text for the renderer, which takes only what each token adds.
  current: AnswerText;
  pastAnswers: PastAnswer[];
  startInfo: StartInfo | null;
  status: OverlayStatus | null;
  latencyMs: number | null;
  // The answer's stream ended before its end: what shows is incomplete.
  cutShort: boolean;
  streaming: boolean;
  answerCombo: string;
  opacity: number;
  autoScroll: boolean;
  wpm: number;
  composerOpen: boolean;
  composerText: string;
  solveActive: boolean;
  answerSerial: number;
  // The desktop is asking the user about a screenshot for a solve.
  asking: boolean;
  // The id the current answer keeps when it moves to the past answers, so the view can keep
  // what it drew of it.
  currentId: number;
}

export interface OverlayBridge extends Invoker, Listens, Emits {}

// Moves the content area; the view supplies it once it is drawn.
export interface Scroller {
  toCurrent(): void;
  toPast(index: number): void;
}

export interface OverlayDeps {
  bridge: OverlayBridge;
  now: () => number;
  opacity: number;
  wpm: number;
}

// The last path part of a model name, cut to 16 characters.
export function shortModelName(model: string): string {
  const name = model.slice(model.lastIndexOf("/") + 1);
  return name.length > 16 ? name.slice(0, 15) + "…" : name;
}

// Pixels the teleprompter moves per tick: `wpm` words a minute, PX_PER_WORD pixels per word.
export function crawlStep(wpm: number, clientWidth: number, lineHeight: number): number {
  const wordsPerLine = Math.max(3, clientWidth / PX_PER_WORD);
  return (wpm / 60 / wordsPerLine) * lineHeight * (CRAWL_TICK_MS / 1000);
}

// A computed line height in pixels; 20 when it is missing or not a usable number.
export function lineHeightOf(computed: string | null | undefined): number {
  const n = parseFloat(computed ?? "");
  return Number.isFinite(n) && n !== 0 ? n : 20;
}

// Complete sentences at the front of `text`: each ends at ".", "!" or "?", at most one closing
// mark and one whitespace character, which belongs to it. The rest is incomplete.
const SENTENCE_END = /[.!?]["')\]]?\s/;

export function cutSentences(text: string): { sentences: string[]; rest: string } {
  const sentences: string[] = [];
  let rest = text;
  for (let m = SENTENCE_END.exec(rest); m; m = SENTENCE_END.exec(rest)) {
    const end = m.index + m[0].length;
    sentences.push(rest.slice(0, end));
    rest = rest.slice(end);
  }
  return { sentences, rest };
}

const isBlank = (s: string) => s.trim() === "";
const record = (p: unknown): Record<string, unknown> =>
  p !== null && typeof p === "object" && !Array.isArray(p) ? (p as Record<string, unknown>) : {};
const text = (v: unknown): string => (typeof v === "string" ? v : "");

function asStartInfo(p: unknown): StartInfo {
  const r = record(p);
  return { backend: text(r.backend), provider: text(r.provider), model: text(r.model), question: text(r.question) };
}

function asStatus(p: unknown): OverlayStatus | null {
  const r = record(p);
  if (p === null || typeof p !== "object") return null;
  return {
    listening: r.listening === true,
    micOpen: r.micOpen === true,
    pttDown: r.pttDown === true,
    mode: text(r.mode),
    snaps: typeof r.snaps === "number" && Number.isFinite(r.snaps) ? r.snaps : 0,
  };
}

export class OverlayModel extends Store<OverlayState> {
  // Updated by each handler at once; tokens may come faster than redraws.
  #current = "";
  #seed = "";
  #modePending = false;
  #prevSentences: string[] = [];
  #carry = "";
  #needsBreak = false;
  #currentQuestion = "";
  #lastFinalLine = "";
  #nextId = 2;
  // Set when the overlay was cleared while an answer was still being written: the rest of that
  // answer's events are dropped, up to its end or the next answer.
  #dropping = false;
  navIndex: number | null = null;
  speechActive = false;
  jumpPending = false;
  recentStarts: number[] = [];
  scroller: Scroller = { toCurrent() {}, toPast() {} };

  constructor(private readonly deps: OverlayDeps) {
    super({
      currentText: "",
      current: new AnswerText(),
      pastAnswers: [],
      startInfo: null,
      status: null,
      latencyMs: null,
      cutShort: false,
      streaming: false,
      answerCombo: DEFAULT_ANSWER_COMBO,
      opacity: deps.opacity,
      autoScroll: false,
      wpm: deps.wpm,
      composerOpen: false,
      composerText: "",
      solveActive: false,
      answerSerial: 0,
      asking: false,
      currentId: 1,
    });
  }

  get modePending(): boolean {
    return this.#modePending;
  }

  get seed(): string {
    return this.#seed;
  }

  #setCurrent(value: string, change: Partial<OverlayState> = {}): void {
    this.#current = value;
    this.set({ currentText: value, current: new AnswerText(value), ...change });
  }

  #append(added: string): void {
    const was = this.#current;
    this.#current += added;
    this.state.current.append(added);
    if (was === "") this.set({ currentText: this.#current });
    else this.setQuiet({ currentText: this.#current });
  }

  #archive(): void {
    const answer = isBlank(this.#current) ? this.state.currentText : this.#current;
    if (this.#seed !== "" || isBlank(answer)) return;
    const past = [...this.state.pastAnswers, { id: this.state.currentId, q: this.#currentQuestion, text: answer }];
    this.set({ pastAnswers: past.slice(-MAX_PAST_ANSWERS), currentId: this.#nextId++ });
  }

  #startNew(info: StartInfo | null): void {
    // The answer is decided from here on, whatever got it started.
    this.#modePending = false;
    this.#prevSentences = [];
    this.#carry = "";
    this.#needsBreak = false;
    this.#archive();
    this.#currentQuestion = info?.question ? info.question : this.#lastFinalLine;
    const seed = this.#seed;
    this.#seed = "";
    this.#setCurrent(seed, { answerSerial: this.state.answerSerial + 1 });
  }

  onSeed(payload: unknown): void {
    this.#dropping = false;
    this.#seed = text(payload);
  }

  onStarted(payload: unknown): void {
    this.#dropping = false;
    const info = asStartInfo(payload);
    this.set({ startInfo: info, latencyMs: null, cutShort: false, streaming: true });
    if (this.#seed !== "") this.#startNew(info);
    else this.#modePending = true;
  }

  onMode(payload: unknown): void {
    if (this.#dropping || !this.#modePending) return;
    this.#modePending = false;
    if (payload === "append" && !isBlank(this.#current)) {
      this.#prevSentences = splitSentences(this.#current);
      this.#carry = "";
      this.#needsBreak = true;
      return;
    }
    this.#startNew(this.state.startInfo);
  }

  #appendKept(kept: string): void {
    const lead = this.#needsBreak ? "\n\n" : "";
    this.#needsBreak = false;
    this.#append(lead + kept);
  }

  onToken(payload: unknown): void {
    if (this.#dropping) return;
    const token = text(payload);
    if (this.#modePending) this.#startNew(this.state.startInfo);
    if (this.#prevSentences.length === 0) {
      this.#append(token);
      return;
    }
    const { sentences, rest } = cutSentences(this.#carry + token);
    this.#carry = rest;
    const kept = sentences.filter((s) => !isNearDuplicate(s, this.#prevSentences)).join("");
    if (kept !== "") this.#appendKept(kept);
  }

  onDone(payload: unknown): void {
    if (this.#dropping) return this.#endDropped();
    if (this.#prevSentences.length > 0) {
      const rest = this.#carry;
      this.#carry = "";
      if (!isBlank(rest) && !isNearDuplicate(rest, this.#prevSentences)) this.#appendKept(rest);
      this.#prevSentences = [];
      this.#needsBreak = false;
    }
    // A reply swallowed as already answered ends with neither a mode nor a token.
    this.#modePending = false;
    const done = record(payload);
    const latency = done.latency_ms;
    this.set({
      streaming: false,
      latencyMs: typeof latency === "number" && Number.isFinite(latency) ? latency : null,
      cutShort: done.cut_short === true,
    });
  }

  // The end of an answer cleared while it was written: nothing of it shows.
  #endDropped(): void {
    this.#dropping = false;
    this.#modePending = false;
    this.set({ streaming: false });
  }

  onError(payload: unknown): void {
    if (this.#dropping) return this.#endDropped();
    this.#seed = "";
    this.#archive();
    this.#modePending = false;
    this.#prevSentences = [];
    this.#carry = "";
    this.#needsBreak = false;
    // Drawn as an answer: a server's response body gives its message, and the text is capped
    // as answers are.
    this.#setCurrent(capAnswer(shownError(text(payload)).text), { streaming: false });
  }

  onCompareRefresh(payload: unknown): void {
    this.#setCurrent(text(payload));
  }

  onTranscript(payload: unknown): void {
    const r = record(payload);
    if (r.kind === "final" && typeof r.text === "string") this.#lastFinalLine = r.text;
  }

  onSpeechActivity(payload: unknown): void {
    this.speechActive = record(payload).active === true;
    if (!this.speechActive && this.jumpPending) {
      this.jumpPending = false;
      this.scroller.toCurrent();
    }
  }

  // The window lays the opacity over the whole page: drawn in software, WebKit turns a page's own
  // translucent pixels opaque once they repaint, so the card itself is always painted opaque.
  setOpacity(opacity: number): void {
    this.set({ opacity });
    this.deps.bridge.invoke("plugin:window|set_opacity", { value: opacity }).catch(() => {});
  }

  onClear(): void {
    this.#dropping = this.state.streaming || this.#modePending;
    this.#seed = "";
    this.#currentQuestion = "";
    this.#lastFinalLine = "";
    this.#prevSentences = [];
    this.#carry = "";
    this.#needsBreak = false;
    this.jumpPending = false;
    this.navIndex = null;
    this.#setCurrent("", { pastAnswers: [], startInfo: null, latencyMs: null, solveActive: false });
  }

  // After a new answer is drawn: scroll it up unless answers are coming in quick succession.
  jumpToNewAnswer(): void {
    this.navIndex = null;
    const t = this.deps.now();
    this.recentStarts = [...this.recentStarts, t].slice(-3);
    const starts = this.recentStarts;
    const previous = starts.length >= 2 ? starts[starts.length - 2] : null;
    const quick =
      (previous !== null && t - previous < JUMP_AFTER_ONE_MS) ||
      (starts.length === 3 && t - starts[0] < JUMP_AFTER_TWO_MS);
    if (quick) {
      this.jumpPending = false;
      return;
    }
    if (this.speechActive) {
      this.jumpPending = true;
      return;
    }
    this.scroller.toCurrent();
  }

  // A mouse-wheel turn on the content area: the reader takes over.
  onWheel(): void {
    this.jumpPending = false;
    this.navIndex = null;
    if (this.state.autoScroll) this.set({ autoScroll: false });
  }

  setAutoScroll(on: boolean): void {
    if (this.state.autoScroll !== on) this.set({ autoScroll: on });
  }

  jumpToLatest(): void {
    this.navIndex = null;
    this.scroller.toCurrent();
  }

  stepBack(): void {
    const count = this.state.pastAnswers.length;
    if (count === 0) return;
    const target = this.navIndex === null ? count - 1 : Math.max(0, this.navIndex - 1);
    this.navIndex = target;
    this.scroller.toPast(target);
  }

  stepForward(): void {
    const count = this.state.pastAnswers.length;
    if (count === 0 || this.navIndex === null) return;
    const target = this.navIndex + 1;
    if (target >= count) {
      this.jumpToLatest();
      return;
    }
    this.navIndex = target;
    this.scroller.toPast(target);
  }

  // The "↑ n" pill: the newest past answer.
  showNewestPast(): void {
    const count = this.state.pastAnswers.length;
    if (count === 0) return;
    this.navIndex = count - 1;
    this.scroller.toPast(count - 1);
  }

  toggleComposer(): void {
    const open = !this.state.composerOpen;
    this.set({ composerOpen: open });
    if (!open) this.#notFocusable();
  }

  setComposerText(value: string): void {
    this.set({ composerText: value });
  }

  submitComposer(): void {
    const question = this.state.composerText.trim();
    if (question === "") return;
    this.set({ composerText: "" });
    this.deps.bridge.invoke("overlay_ask", { question }).catch(() => {});
  }

  closeComposer(): void {
    this.set({ composerOpen: false, composerText: "" });
    this.#notFocusable();
  }

  #notFocusable(): void {
    this.deps.bridge.invoke("overlay_focusable", { on: false }).catch(() => {});
  }

  // One handler for each action the overlay acts on: an action added to the list without one
  // does not compile.
  readonly #hotkeys: Readonly<Record<OverlayHotkeyAction, () => void>> = {
    "overlay-chat": () => this.toggleComposer(),
    "overlay-prev": () => this.jumpToLatest(),
    "overlay-back": () => this.stepBack(),
    "overlay-forward": () => this.stepForward(),
    "overlay-scroll": () => this.setAutoScroll(!this.state.autoScroll),
  };

  onHotkey(action: unknown): void {
    if (isOverlayHotkeyAction(action)) this.#hotkeys[action]();
  }

  toggleMic(): void {
    this.deps.bridge.emit("mic-toggle").catch(() => {});
  }

  retry(action: "retry-tle" | "retry-wa" | "retry-rte"): void {
    this.deps.bridge.emit("solve-retry", action).catch(() => {});
  }

  startDrag(): void {
    this.deps.bridge.invoke("plugin:window|start_dragging").catch(() => {});
  }

  hide(): void {
    this.deps.bridge.invoke("overlay_toggle").catch(() => {});
  }

  // Subscribes to every event, asks for the answer hotkey, then reads the control window's status
  // from the shell; gives the function that removes the subscriptions again.
  async attach(): Promise<() => void> {
    const b = this.deps.bridge;
    const own: EventHandlers = {
      "answer-seed": (p) => this.onSeed(p),
      "assist-started": (p) => this.onStarted(p),
      "assist-mode": (p) => this.onMode(p),
      "assist-token": (p) => this.onToken(p),
      "assist-done": (p) => this.onDone(p),
      "assist-error": (p) => this.onError(p),
      "compare-started": (p) => this.onStarted(p),
      "compare-refresh": (p) => this.onCompareRefresh(p),
      "compare-done": (p) => this.onDone(p),
      "overlay-state": (p) => this.set({ status: asStatus(p) }),
    };
    const any: EventHandlers = {
      transcript: (p) => this.onTranscript(p),
      "speech-activity": (p) => this.onSpeechActivity(p),
      "overlay-opacity": (p) => typeof p === "number" && this.setOpacity(Math.min(1, Math.max(0, p))),
      "crawl-wpm": (p) => typeof p === "number" && p > 0 && this.set({ wpm: p }),
      "solve-active": (p) => this.set({ solveActive: p === true }),
      "screenshot-dialog": (p) => this.set({ asking: p === true }),
      "overlay-clear": () => this.onClear(),
      hotkey: (p) => this.onHotkey(p),
    };
    this.setOpacity(this.state.opacity);
    b.invoke("hotkeys_get")
      .then((map) => {
        const combo = record(map)["answer-latest"];
        if (typeof combo === "string") this.set({ answerCombo: combo });
      })
      .catch(() => {});
    const offs = await Promise.all([
      ...listenAll((event, handler) => b.listenOwn(event, handler), own),
      ...listenAll((event, handler) => b.listen(event, handler), any),
    ]);
    // The status the control window set last, unless a newer one came meanwhile.
    b.invoke("overlay_status_get")
      .then((status) => {
        if (this.state.status === null && status !== null) this.set({ status: asStatus(status) });
      })
      .catch(() => {});
    return () => {
      for (const off of offs) off();
    };
  }
}
