// One multi-model solve: every configured cloud provider answers the problem at once, each answer's
// code is run on the problem's samples and repaired by its own provider, and the combined board is
// drawn into the answer pane and sent to the overlay as it changes. No DOM; the bridge is injected.
import type { Prefs } from "../frame/prefs";
import type { ProviderTraits } from "../frame/providers";
import { generateHidden, type AnswerBridge } from "../session/answers";
import {
  LOCAL_LEG,
  LOCAL_LEG_NAME,
  MAX_REPAIRS,
  MODEL_LADDERS,
  SOLVING,
  Status,
  cleanLegReply,
  legCapMs,
  legSection,
  renderBoard,
  type LegOutcome,
  type Preparation,
} from "./board";
import { extractCode, longestCodeBlock, parseStarter, unverifiableLanguage, type ExtractedCode } from "./problem";
import { planPrompt, reviewPrompt, fixPrompt, solutionPrompt, solvePrompt, verifyRepairPrompt, type VerifyReport } from "./prompts";

export type SolvePrefs = Pick<
  Prefs,
  "mode" | "baseUrl" | "fastModel" | "deepModel" | "cloudProvider" | "cloudModel" | "cloudBackups" | "persona" | "solveLang"
>;

// The fields every solve request shares; the callers add their provider, model and flags.
export function solveArgs(prefs: SolvePrefs, question: string): Record<string, unknown> {
  return {
    question,
    mode: prefs.mode,
    answerMode: null,
    localBaseUrl: prefs.baseUrl,
    localFastModel: prefs.fastModel,
    localDeepModel: prefs.deepModel,
  };
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function asReport(v: unknown): VerifyReport {
  const r = (v ?? {}) as Record<string, unknown>;
  const num = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  const str = (x: unknown) => (typeof x === "string" ? x : "");
  return {
    passed: num(r.passed),
    total: num(r.total),
    note: str(r.note),
    fail_input: str(r.fail_input),
    fail_expected: str(r.fail_expected),
    fail_got: str(r.fail_got),
  };
}

export interface CompareDeps {
  bridge: AnswerBridge;
  prefs: () => SolvePrefs;
  providerName: (id: string) => string;
  // A provider's traits from the program's provider table.
  traits: (id: string) => ProviderTraits;
  // Draws the board; false once a newer compare owns the pane.
  show: (board: string, first: boolean) => boolean;
  log: (text: string, e: unknown) => void;
}

export const TIMED_OUT = { timedOut: true } as const;

export class Compare {
  // The live section map: legs and repairs still running keep writing into it after the compare's
  // capped phase has ended.
  readonly sections: Map<string, string>;
  readonly #statuses: Map<string, string>;
  readonly #errors = new Map<string, string>();
  readonly #functionProblem: boolean;
  #shown = false;
  #answered = false;

  constructor(
    private readonly deps: CompareDeps,
    readonly providers: readonly string[],
    readonly problem: string,
    private readonly prep: Preparation,
  ) {
    this.sections = new Map(providers.map((p) => [p, SOLVING]));
    this.#statuses = new Map(providers.map((p) => [p, ""]));
    this.#functionProblem = parseStarter(problem).starter !== "";
  }

  // Whether any leg has given an answer so far (not a failure, a time-out or an empty reply).
  get answered(): boolean {
    return this.#answered;
  }

  refresh(): void {
    const board = renderBoard(
      this.providers.map((p) => ({
        name: p === LOCAL_LEG ? LOCAL_LEG_NAME : this.deps.providerName(p),
        status: this.#statuses.get(p) ?? "",
        section: this.sections.get(p) ?? "",
      })),
    );
    if (this.deps.show(board, !this.#shown)) this.#shown = true;
  }

  // Starts every leg at once; gives the capped legs' end and the uncapped legs' end.
  start(): { capped: Promise<void>; uncapped: Promise<void> } {
    this.refresh();
    const legs = this.providers.map((p) => ({ p, done: this.#leg(p) }));
    return {
      capped: Promise.all(legs.filter((l) => this.#cap(l.p) !== null).map((l) => l.done)).then(() => {}),
      uncapped: Promise.all(legs.filter((l) => this.#cap(l.p) === null).map((l) => l.done)).then(() => {}),
    };
  }

  #cap(p: string): number | null {
    return legCapMs(p, this.deps.traits(p));
  }

  async #ask(question: string, provider: string, model: string, preferDeep: boolean): Promise<string> {
    const prefs = this.deps.prefs();
    // The local leg names no cloud provider: the routing ("Local only") sends it to the local
    // endpoint, with its deep or fast model.
    const local = provider === LOCAL_LEG;
    const args = {
      ...solveArgs(prefs, question),
      cloudProvider: local ? "" : provider,
      cloudModel: local ? "" : model,
      cloudBackups: [],
      persona: prefs.persona,
      preferDeep,
      conversation: [],
      silent: true,
      bare: true,
      cloudOnly: !local,
    };
    try {
      return cleanLegReply(await generateHidden(this.deps.bridge, args));
    } catch (e) {
      this.#errors.set(provider, errorText(e));
      this.deps.log(`compare leg ${provider} failed:`, e);
      return "";
    }
  }

  // The preferred language is read at each request: the user may change it while a leg runs.
  #lang(): string {
    return this.deps.prefs().solveLang;
  }

  async #route(p: string): Promise<string> {
    const problem = this.problem;
    const ladder = MODEL_LADDERS[p];
    if (ladder) {
      for (const model of ladder) {
        const reply = await this.#ask(solvePrompt(problem, this.#lang()), p, model, true);
        if (reply !== "") return reply;
      }
      return "";
    }
    if (!this.deps.traits(p).four_step || this.#functionProblem) {
      return this.#ask(solvePrompt(problem, this.#lang()), p, "", true);
    }
    const plan = await this.#ask(planPrompt(problem), p, "", false);
    if (plan === "") return "";
    const solution = await this.#ask(solutionPrompt(problem, plan, this.#lang()), p, "", true);
    let result = `${plan}\n\n${solution}`;
    const block = longestCodeBlock(solution);
    if (block === "") return result;
    const review = await this.#ask(reviewPrompt(problem, block), p, "", true);
    const clean = /no issues/i.test(review) && review.length < 200;
    if (review !== "" && !clean) result += `\n\n${await this.#ask(fixPrompt(problem, block, review), p, "", true)}`;
    return result;
  }

  async #leg(p: string): Promise<void> {
    const cap = this.#cap(p);
    const answered: Promise<LegOutcome> = this.#route(p).then((text) => ({
      timedOut: false,
      text,
      error: this.#errors.get(p) ?? null,
    }));
    let timer: ReturnType<typeof setTimeout> | undefined;
    const outcome =
      cap === null
        ? await answered
        : await Promise.race([answered, new Promise<LegOutcome>((r) => (timer = setTimeout(() => r(TIMED_OUT), cap)))]);
    clearTimeout(timer);
    if (!outcome.timedOut && outcome.text !== "") this.#answered = true;
    this.sections.set(p, legSection(outcome, cap));
    this.refresh();
    // Verification goes on by itself; the leg has ended.
    // What is verified is the answer itself: a failed leg's section holds its error in a code block.
    if (!outcome.timedOut) void this.#verify(p, outcome.text);
  }

  #status(p: string, status: string): void {
    this.#statuses.set(p, status);
    this.refresh();
  }

  async #run(code: ExtractedCode): Promise<VerifyReport> {
    const samples = this.prep.samples.map((s): [string, string] => [s.input, s.output]);
    return asReport(
      await this.deps.bridge.invoke("verify_solution", { code: code.code, lang: code.lang, samples, loose: this.prep.loose }),
    );
  }

  // Code the verifier can run: none without a block, or when the block is in another language.
  #runnable(p: string, text: string): ExtractedCode | null {
    const code = extractCode(text);
    if (!code) {
      this.#status(p, Status.noCode);
      return null;
    }
    const other = unverifiableLanguage(text, this.#lang());
    if (other !== "") {
      this.#status(p, Status.otherLanguage(other));
      return null;
    }
    return code;
  }

  async #verify(p: string, first: string): Promise<void> {
    const { samples, skipNote, loose } = this.prep;
    if (samples.length === 0) {
      if (skipNote !== null) this.#statuses.set(p, Status.skipped(skipNote));
      this.refresh();
      return;
    }
    try {
      let code = this.#runnable(p, first);
      if (!code) return;
      this.#status(p, Status.verifying);
      let report = await this.#run(code);
      let best = { text: first, report };
      for (let attempt = 1; attempt <= MAX_REPAIRS && report.passed !== report.total; attempt++) {
        this.#status(p, Status.repairing(report, attempt));
        const reply = await this.#ask(verifyRepairPrompt(this.problem, code.code, code.lang, report, loose), p, "", true);
        const next = reply === "" ? null : extractCode(reply);
        if (!next || unverifiableLanguage(reply, this.#lang()) !== "") break;
        this.sections.set(p, reply);
        this.refresh();
        code = next;
        report = await this.#run(code);
        if (report.passed > best.report.passed) best = { text: reply, report };
      }
      if (report.passed < best.report.passed) {
        this.sections.set(p, best.text);
        report = best.report;
      }
      this.#statuses.set(p, Status.final(report, loose));
    } catch (e) {
      this.deps.log(`verify ${p} failed:`, e);
      this.#statuses.set(p, Status.verifierFailed(errorText(e)));
    }
    this.refresh();
  }
}
