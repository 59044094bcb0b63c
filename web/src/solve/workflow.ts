// The main window's screen and clipboard solves: captures become a problem text, the problem goes to
// every configured cloud provider at once (compare.ts), and the last solve stays at hand for retries
// after a judge's verdict and as the exercise later answers refer to. No DOM; the bridge is injected.
import type { PageEvents, PayloadArgs } from "../frame/events";
import type { MainHotkeyAction } from "../frame/hotkeyActions";
import type { ProviderTraits } from "../frame/providers";
import { Store } from "../frame/store";
import type { Region } from "../region/picker";
import type { LiveBridge, LiveSession } from "../session/live";
import { conversationPairs } from "../session/transcript";
import { generateHidden } from "../session/answers";
import { Compare, errorText, solveArgs, type SolvePrefs } from "./compare";
import { LOCAL_LEG, VISION_MODELS, compareProviders, isThinkingOnly, prepareProblem, usesProvider } from "./board";
import { FAILED_MARKER, capProblemText, longestCodeBlock, nonProblemQuestion, normalizeCaptureLines } from "./problem";
import { VISION_TRANSCRIBE_PROMPT, ocrCleanupPrompt, retryPrompt, type Verdict } from "./prompts";

export interface SolveRecord {
  problem: string;
  sections: Map<string, string>;
  trusted: boolean;
}

export interface Snap {
  png: string;
  text: string;
}

export interface SolveState {
  solved: boolean;
  snaps: number;
  // The desktop is asking the user about a screenshot (its permission or screenshot dialog).
  asking: boolean;
}

export interface SolveDeps {
  bridge: LiveBridge;
  live: LiveSession;
  prefs: () => SolvePrefs;
  // The display name of a cloud provider, its id when the list lacks it.
  providerName: (id: string) => string;
  // A provider's traits from the program's provider table.
  traits: (id: string) => ProviderTraits;
  log?: (text: string, e: unknown) => void;
  // The clock a solve's duration is read from.
  now?: () => number;
}

// What the main window's own answer events say about a solve: the same flat shape as the native ones,
// "local" when the local model is the only leg (Answers on "Local only").
export function compareRoute(providers: readonly string[]) {
  const backend = providers.every((p) => p === LOCAL_LEG) ? "local" : "cloud";
  return { backend, provider: "compare", model: "", question: "Solve" };
}

const VERDICTS: Readonly<Partial<Record<MainHotkeyAction, Verdict>>> = { "retry-tle": "TLE", "retry-wa": "WA", "retry-rte": "RTE" };

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function asRegion(v: unknown): Region | null {
  const r = (v ?? {}) as Record<string, unknown>;
  const whole = (x: unknown) => typeof x === "number" && Number.isInteger(x);
  return whole(r.x) && whole(r.y) && whole(r.w) && whole(r.h) ? { x: r.x as number, y: r.y as number, w: r.w as number, h: r.h as number } : null;
}

export class SolveFlow extends Store<SolveState> {
  #record: SolveRecord | null = null;
  #snaps: Snap[] = [];
  #rejected: string[] = [];
  #running = false;
  #generation = 0;
  // Keeps the window events of the solves in the order they were sent.
  #sent: Promise<void> = Promise.resolve();

  constructor(private readonly deps: SolveDeps) {
    super({ solved: false, snaps: 0, asking: false });
  }

  get record(): SolveRecord | null {
    return this.#record;
  }

  get rejected(): readonly string[] {
    return this.#rejected;
  }

  #log(text: string, e: unknown): void {
    (this.deps.log ?? ((t, err) => console.warn(t, err)))(text, e);
  }

  #emit<K extends keyof PageEvents>(event: K, ...payload: PayloadArgs<K>): void {
    this.#sent = this.#sent.then(() => this.deps.bridge.emit(event, ...payload).catch(() => {}));
  }

  get #pane() {
    return this.deps.live.pane;
  }

  #error(text: string | null): void {
    this.#pane.showSolve({ error: text });
  }

  #setRecord(record: SolveRecord | null): void {
    this.#record = record;
    this.set({ solved: record !== null });
    this.#emit("solve-active", record !== null);
  }

  #setSnaps(snaps: Snap[]): void {
    this.#snaps = snaps;
    this.set({ snaps: snaps.length });
    this.deps.live.setSnaps(snaps.length);
  }

  // The code of the last solve: gemini's answer when it has code, else the first answer that has.
  #recordCode(): string {
    const r = this.#record;
    if (!r) return "";
    const gemini = longestCodeBlock(r.sections.get("gemini") ?? "");
    if (gemini !== "") return gemini;
    for (const section of r.sections.values()) {
      const block = longestCodeBlock(section);
      if (block !== "") return block;
    }
    return "";
  }

  solveContext(): string {
    const code = this.#recordCode();
    if (code === "" || !this.#record) return "";
    return `PROBLEM:\n${this.#record.problem.slice(0, 1_500)}\n\nSUBMITTED SOLUTION:\n${code.slice(0, 3_500)}`;
  }

  async runCompare(problem: string, showOverlay = false, trusted = false): Promise<void> {
    const pane = this.#pane;
    if (this.#running) {
      this.#error("A solve is already running — wait for it, or reload (Ctrl+R) if it's stuck.");
      return;
    }
    const providers = compareProviders(this.deps.prefs());
    if (providers.length === 0) {
      this.#error("No cloud provider configured — add one in Settings to solve.");
      return;
    }
    if (showOverlay) this.deps.bridge.invoke("overlay_show").catch(() => {});
    this.deps.live.setQuestion(`Solve on ${providers.length} model(s)`);
    const route = compareRoute(providers);
    const now = this.deps.now ?? Date.now;
    const started = now();
    // The board names each leg itself: the last answer's backend line does not stand over it.
    pane.showSolve({ error: null, status: "streaming", latency: null, backend: null });
    pane.suppressAnswerEvents = true;
    this.#running = true;
    const generation = ++this.#generation;
    const current = () => this.#generation === generation;
    let cappedEnded = false;
    try {
      const compare = new Compare(
        {
          bridge: this.deps.bridge,
          prefs: this.deps.prefs,
          providerName: this.deps.providerName,
          traits: this.deps.traits,
          log: (t, e) => this.#log(t, e),
          show: (board, first) => {
            if (!current()) return false;
            pane.showSolve({ text: board });
            if (first) {
              this.#emit("answer-seed", board);
              this.#emit("compare-started", route);
            } else {
              this.#emit("compare-refresh", board);
            }
            return true;
          },
        },
        providers,
        problem,
        prepareProblem(problem, trusted),
      );
      const { capped, uncapped } = compare.start();
      await capped;
      cappedEnded = true;
      this.#running = false;
      // How long the solve took, as an answer's latency is shown; not when no leg answered.
      const latency = Math.max(0, Math.round(now() - started));
      pane.showSolve({ status: "done", latency: compare.answered ? latency : null });
      this.#setRecord({ problem, sections: compare.sections, trusted });
      if (!problem.includes(FAILED_MARKER)) this.#rejected = [];
      this.#emit("compare-done", { latency_ms: latency, ...route });
      await uncapped;
    } catch (e) {
      this.#log("runCompare failed:", e);
      this.#error(`Solve failed — ${errorText(e)}`);
    } finally {
      this.#running = false;
      if (current()) {
        pane.suppressAnswerEvents = false;
        // After the capped phase the pane may already carry a later answer; leave its status alone.
        if (!cappedEnded) pane.showSolve({ status: "done" });
      }
    }
  }

  // The first provider of the solve that cleans up screen text, asked alone; else the routing.
  #screenTextCleaner(): string | undefined {
    const prefs = this.deps.prefs();
    return compareProviders(prefs).find((p) => usesProvider(prefs, p) && this.deps.traits(p).cleans_screen_text);
  }

  #visionRoute(): boolean {
    return usesProvider(this.deps.prefs(), "gemini");
  }

  async visionTranscribe(pngs: string[]): Promise<string> {
    const prefs = this.deps.prefs();
    for (const model of VISION_MODELS) {
      const args = {
        ...solveArgs(prefs, VISION_TRANSCRIBE_PROMPT),
        cloudProvider: "gemini",
        cloudModel: model,
        cloudBackups: [],
        persona: prefs.persona,
        preferDeep: false,
        conversation: [],
        silent: true,
        bare: true,
        cloudOnly: true,
        images: pngs,
      };
      try {
        const reply = (await generateHidden(this.deps.bridge, args)).trim();
        if (reply !== "" && !isThinkingOnly(reply)) return reply;
      } catch (e) {
        this.#log(`vision transcribe ${model} failed:`, e);
      }
    }
    return "";
  }

  async comprehend(text: string, provider?: string): Promise<string> {
    const prefs = this.deps.prefs();
    const route = provider
      ? { cloudProvider: provider, cloudModel: "", cloudBackups: [] }
      : {
          cloudProvider: prefs.cloudProvider,
          cloudModel: prefs.cloudModel,
          cloudBackups: prefs.cloudBackups.filter((b) => b.provider !== "").map((b) => ({ provider: b.provider, model: b.model })),
        };
    const args = {
      ...solveArgs(prefs, ocrCleanupPrompt(text)),
      ...route,
      persona: prefs.persona,
      preferDeep: false,
      conversation: [],
      silent: true,
      bare: true,
      cloudOnly: provider !== undefined,
      images: [],
    };
    try {
      return await generateHidden(this.deps.bridge, args);
    } catch (e) {
      this.#log("comprehend failed:", e);
      return "";
    }
  }

  // A quiz or chat question in place of a problem is answered like a typed question.
  answerNonProblem(text: string): boolean {
    const question = nonProblemQuestion(text);
    if (question === null) return false;
    const live = this.deps.live;
    live.setQuestion(question);
    void this.#pane.requestAnswer({
      question,
      answerMode: null,
      conversation: conversationPairs(live.view.transcript, Infinity),
      manual: true,
      chat: true,
    });
    return true;
  }

  // A verbatim transcription: a question is answered, a problem solved.
  async #solveTranscript(text: string, showOverlay: boolean): Promise<void> {
    if (!this.answerNonProblem(text)) await this.runCompare(capProblemText(text), showOverlay, true);
  }

  async solveScreen(region: Region | null = null): Promise<void> {
    if (this.#pane.status === "streaming") return;
    this.#error(null);
    try {
      let captured: string;
      if (region === null && this.#snaps.length > 0) {
        const taken = this.#snaps;
        this.#setSnaps([]);
        const pngs = taken.map((s) => s.png).filter((p) => p !== "");
        if (this.#visionRoute() && pngs.length > 0) {
          const text = await this.visionTranscribe(pngs);
          if (text !== "") return await this.#solveTranscript(text, false);
        }
        captured = taken.map((s) => s.text).join("\n");
      } else {
        let png = "";
        if (this.#visionRoute()) {
          try {
            png = str(await this.deps.bridge.invoke("solve_screen_png", { region }));
          } catch (e) {
            this.#log("solve_screen_png failed:", e);
          }
        }
        if (png !== "") {
          const text = await this.visionTranscribe([png]);
          if (text !== "") return await this.#solveTranscript(text, region !== null);
        }
        captured = await this.#screenText(png, region);
      }
      const text = capProblemText(normalizeCaptureLines(captured).trim());
      if (text === "") {
        this.#error(region ? "No text found in the selected region." : "No text found on the screen.");
        return;
      }
      if (this.answerNonProblem(text)) return;
      const cleaned = (await this.comprehend(text, this.#screenTextCleaner())).trim();
      // OCR text is never trusted, even after clean-up.
      await this.runCompare(cleaned || text, region !== null, false);
    } catch (e) {
      this.#error(errorText(e));
    }
  }

  async solveClipboard(): Promise<void> {
    if (this.#pane.status === "streaming") return;
    this.#error(null);
    let text: string;
    try {
      text = capProblemText(str(await this.deps.bridge.invoke("clipboard_text")).trim());
    } catch (e) {
      this.#error(errorText(e));
      return;
    }
    if (text === "") {
      this.#error("Clipboard is empty — copy the problem text first.");
      return;
    }
    if (this.answerNonProblem(text)) return;
    await this.runCompare(text, true, true);
  }

  async retrySolve(verdict: Verdict): Promise<void> {
    const record = this.#record;
    if (!record) {
      this.#error("Nothing to retry yet — solve a problem first.");
      return;
    }
    if (this.#pane.status === "streaming") {
      this.#error(
        "A solve is still running (the NVIDIA leg is uncapped and can think for minutes) — press ⏹ Stop or wait for it to finish, then click the verdict again.",
      );
      return;
    }
    const code = this.#recordCode();
    if (code === "") {
      this.#error("No code in the last compare to retry from.");
      return;
    }
    if (!this.#rejected.includes(code)) this.#rejected = [...this.#rejected, code];
    // The retry text is the problem proper and one failure block, cut to keep its marker.
    await this.runCompare(capProblemText(retryPrompt(record.problem, this.#rejected, verdict)), true, record.trusted);
  }

  // The text of a picture already taken, so one solve asks the desktop for one screenshot;
  // without one, of a new capture.
  async #screenText(png: string, region: Region | null): Promise<string> {
    return str(await this.deps.bridge.invoke("solve_screen", png !== "" ? { image: png } : { region }));
  }

  async snapScreen(): Promise<void> {
    this.#error(null);
    const png = await this.deps.bridge.invoke("solve_screen_png", { region: null }).then(str, () => "");
    const text = await this.#screenText(png, null).then((t) => t.trim(), () => "");
    if (png === "" && text === "") {
      this.#error("Nothing captured from the screen.");
      return;
    }
    this.#setSnaps([...this.#snaps, { png, text }]);
  }

  // Opens the region picker; its selection comes back as "region-selected".
  regionSelect(): void {
    this.deps.bridge.invoke("region_select").catch((e) => this.#error(errorText(e)));
  }

  discardSnaps(): void {
    this.#setSnaps([]);
  }

  // The region picker's selection, the hotkeys and a cleared interview; tells the overlay
  // whether a solve is at hand. Gives the function that removes the listener again.
  attach(): () => void {
    const live = this.deps.live;
    live.solveContextOf = () => this.solveContext();
    live.hotkeyHandlers.set("solve-screen", () => void this.solveScreen());
    live.hotkeyHandlers.set("solve-clipboard", () => void this.solveClipboard());
    live.hotkeyHandlers.set("snap-add", () => void this.snapScreen());
    for (const [action, verdict] of Object.entries(VERDICTS) as [MainHotkeyAction, Verdict][]) {
      live.hotkeyHandlers.set(action, () => void this.retrySolve(verdict));
    }
    const offEnd = live.onClear(() => {
      this.#snaps = [];
      this.set({ snaps: 0 });
      if (this.#record !== null) this.#setRecord(null);
    });
    const off = this.deps.bridge.listenOwn("region-selected", (e) => {
      const region = asRegion(e.payload);
      if (region) void this.solveScreen(region);
    });
    const offAsking = this.deps.bridge.listenOwn("screenshot-dialog", (e) => this.set({ asking: e.payload === true }));
    this.#emit("solve-active", this.#record !== null);
    return () => {
      offEnd();
      void off.then((f) => f());
      void offAsking.then((f) => f());
    };
  }
}
