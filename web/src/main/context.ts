// The Context tab's state: the loaded documents' sizes, what the user typed for each kind, and
// the prep pack. No DOM; the bridge and the answer pane are injected.
import type { Invoker } from "../frame/commands";
import type { Prefs } from "../frame/prefs";
import { Store } from "../frame/store";
import type { AnswerStatus, VisibleRequest } from "../session/answers";
import { PREP_PACK_PROMPT } from "./prepPack";

export const DOCUMENT_FILTER = { name: "Documents", extensions: ["pdf", "docx", "txt", "md"] };

export type Counts = Record<string, number>;

export interface ContextState {
  counts: Counts;
  paths: Record<string, string>;
  texts: Record<string, string>;
  error: string | null;
  building: boolean;
  status: string;
}

export function initialContext(): ContextState {
  return { counts: {}, paths: {}, texts: {}, error: null, building: false, status: "" };
}

// What the prep pack needs of the Session tab's single answer stream.
export interface PrepPane {
  readonly status: AnswerStatus;
  nextAnswer(): Promise<string>;
  requestAnswer(req: VisibleRequest): Promise<string>;
}

export interface ContextDeps {
  bridge: Invoker;
  pane: PrepPane;
  prefs: () => Pick<Prefs, "githubUser">;
  // The keep-warm trigger, run after every change of the loaded documents.
  triggerWarm: () => void;
}

// Character counts as the cards show them: 12345 → "12,345".
export function grouped(n: number): string {
  return n.toLocaleString("en-US");
}

// The reply of "context_get": kind → count; anything else is dropped.
export function asCounts(v: unknown): Counts {
  const out: Counts = {};
  if (v === null || typeof v !== "object" || Array.isArray(v)) return out;
  for (const [kind, n] of Object.entries(v as Record<string, unknown>)) if (typeof n === "number") out[kind] = n;
  return out;
}

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  const { [key]: _, ...rest } = map;
  return rest;
}

const count = (v: unknown): number => (typeof v === "number" ? v : 0);

export class ContextModel extends Store<ContextState> {
  // Bumped by every wipe.
  #wipes = 0;

  constructor(private readonly deps: ContextDeps) {
    super(initialContext());
  }

  setCounts(counts: Counts): void {
    this.set({ counts });
  }

  typePath(kind: string, path: string): void {
    this.set({ paths: { ...this.state.paths, [kind]: path } });
  }

  typeText(kind: string, text: string): void {
    this.set({ texts: { ...this.state.texts, [kind]: text } });
  }

  // Exactly one of path and text; both go out as typed.
  async load(kind: string, source: { path: string } | { text: string }): Promise<void> {
    this.set({ error: null });
    const path = "path" in source ? source.path : null;
    const text = "text" in source ? source.text : null;
    let n: unknown;
    try {
      n = await this.deps.bridge.invoke("context_set", { kind, path, text });
    } catch (e) {
      this.set({ error: String(e) });
      return;
    }
    const s = this.state;
    this.set({
      counts: { ...s.counts, [kind]: count(n) },
      paths: without(s.paths, kind),
      texts: without(s.texts, kind),
    });
    this.deps.triggerWarm();
  }

  // Starts the program afresh (after an update replaced its files); a refusal changes nothing.
  async restart(): Promise<void> {
    try {
      await this.deps.bridge.invoke("plugin:process|restart", {});
    } catch {
      // The program runs on as it was.
    }
  }

  async browse(kind: string): Promise<void> {
    let picked: unknown;
    try {
      picked = await this.deps.bridge.invoke("plugin:dialog|open", { multiple: false, filters: [DOCUMENT_FILTER] });
    } catch (e) {
      this.set({ error: String(e) });
      return;
    }
    if (typeof picked === "string" && picked !== "") await this.load(kind, { path: picked });
  }

  async clear(kind: string): Promise<void> {
    this.set({ error: null });
    try {
      await this.deps.bridge.invoke("context_clear", { kind });
    } catch (e) {
      this.set({ error: String(e) });
      return;
    }
    this.set({ counts: without(this.state.counts, kind) });
    this.deps.triggerWarm();
  }

  // After "data_wipe": the program holds no documents any more, and a pack still being built
  // from them is not stored.
  wiped(): void {
    this.#wipes++;
    this.set({ counts: {}, paths: {}, texts: {}, status: "" });
  }

  async buildPrepPack(): Promise<void> {
    if (this.deps.pane.status === "streaming" || this.state.building) return;
    this.set({ building: true, status: "" });
    const wipes = this.#wipes;
    try {
      let projects = "";
      let skipped = false;
      const user = this.deps.prefs().githubUser.trim();
      if (user !== "") {
        this.set({ status: "Fetching your public GitHub projects…" });
        try {
          const reply = await this.deps.bridge.invoke("github_fetch", { user });
          projects = typeof reply === "string" ? reply : "";
        } catch (e) {
          // The pack is built from the documents alone; the reason stays in view meanwhile.
          this.set({ status: `GitHub skipped: ${String(e)}` });
          skipped = true;
        }
      }
      if (!skipped) this.set({ status: "Building prep pack — best-quality generation, this can take a moment…" });
      const answer = this.deps.pane.nextAnswer();
      void this.deps.pane.requestAnswer({
        question: PREP_PACK_PROMPT(projects),
        answerMode: null,
        preferDeep: true,
        seed: "",
        conversation: [],
        silent: true,
      });
      const pack = (await answer).trim();
      if (wipes !== this.#wipes) {
        this.set({ status: "Prep pack not stored — all data was deleted while it was being built." });
        return;
      }
      if (pack === "") {
        // The previous pack, if any, stays loaded.
        this.set({ status: "Prep pack came back empty — check your model/route and try again." });
        return;
      }
      const n = count(await this.deps.bridge.invoke("context_set", { kind: "prep", path: null, text: pack }));
      this.set({ counts: { ...this.state.counts, prep: n } });
      this.deps.triggerWarm();
      this.set({
        status: `Ready for interview — prep pack loaded (${grouped(n)} chars). Answers now stay consistent with your projects.`,
      });
    } catch (e) {
      this.set({ status: String(e) });
    } finally {
      this.set({ building: false });
    }
  }
}
