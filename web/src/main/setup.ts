// The routing section's background work: the set-up status, downloads and pulls, the provider
// list, the speech-model check after a path edit and the keep-warm of the local models.
import type { Listens, Unlisten } from "../frame/events";
import type { Invoker } from "../frame/commands";
import { DEFAULT_SPEECH_MODEL, SPEECH_MODELS, WARM_INTERVAL_MS, type SpeechModel } from "../frame/constants";
import type { Prefs } from "../frame/prefs";
import { NO_TRAITS, asTraits, type ProviderTraits } from "../frame/providers";
import { Store } from "../frame/store";

export const MAX_KEY_SLOTS = 5;
// Quiet time after the last edit of a path or an address before the program is asked about it.
export const EDIT_SETTLE_MS = 400;

export interface Provider {
  id: string;
  name: string;
  default_model: string;
}

// A provider plug-in for a server on this machine. The cloud lists leave such providers out;
// answers reach a server here through the Local endpoint instead.
export interface LocalPlugin {
  id: string;
  name: string;
  base_url: string;
  needs_key: boolean;
  default_model: string;
}

// The built-in local model server, which the set-up rows already cover.
const LOCAL_SERVER_ID = "ollama";

// Why a local plug-in is not listed, and how the routing can still use it.
export function localPluginNote(p: LocalPlugin): string {
  const why = `Provider plugin "${p.name}" (${p.id}) is not in the cloud lists: it runs on this machine (${p.base_url}).`;
  // The Local endpoint is asked without a key.
  if (p.needs_key) {
    return `${why} Servers on this machine are reached through the Local endpoint, which sends no API key, so a plugin that needs one cannot answer.`;
  }
  const model = p.default_model ? `"${p.default_model}"` : "the server's model name";
  return `${why} To answer with it, choose Local only or Smart auto and set the Local endpoint base URL to ${p.base_url} and the fast model to ${model}.`;
}

// What cloud transcription does, naming the provider the program's list says transcribes.
export function cloudSttHelp(transcriber: Provider | null): string {
  if (transcriber === null) return "Cloud transcription is unavailable: no provider transcribes speech.";
  const name = transcriber.name;
  return `Cloud transcription sends question audio to ${name}'s free Whisper — faster and more accurate than the local model, with an automatic local fallback. Needs a ${name} API key.`;
}

export interface SetupStatus {
  whisper_ok: boolean;
  whisper_path: string;
  ollama_ok: boolean;
  models: string[];
}

export interface SetupProgress {
  task: string;
  pct: number | null;
  msg: string;
  // A download or pull that failed: `msg` is its error.
  failed?: boolean;
}

export interface SetupState {
  // The cloud providers, which the selects offer, and every provider the program knows.
  providers: Provider[];
  known: Provider[];
  // Every listed provider's traits, by id.
  traits: Readonly<Record<string, ProviderTraits>>;
  pluginErrors: string[];
  localPlugins: LocalPlugin[];
  status: SetupStatus | null;
  progress: SetupProgress | null;
  busy: boolean;
  autoTried: boolean;
}

export interface SetupBridge extends Invoker, Pick<Listens, "listen"> {}

export interface SetupDeps {
  bridge: SetupBridge;
  prefs: () => Prefs;
  updatePrefs: (change: Partial<Prefs>) => void;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function asStatus(v: unknown): SetupStatus | null {
  if (v === null || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  return {
    whisper_ok: o.whisper_ok === true,
    whisper_path: str(o.whisper_path),
    ollama_ok: o.ollama_ok === true,
    models: Array.isArray(o.models) ? o.models.filter((m): m is string => typeof m === "string") : [],
  };
}

export function asProgress(v: unknown): SetupProgress | null {
  if (v === null || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  return { task: str(o.task), pct: typeof o.pct === "number" ? o.pct : null, msg: str(o.msg) };
}

// The providers the primary select lists: the cloud ones, and the chosen one wherever it is from
// (a plug-in on this machine answers through this slot too), so the select shows what answers.
export function primaryChoices(cloud: readonly Provider[], known: readonly Provider[], chosen: string): Provider[] {
  if (chosen === "" || cloud.some((p) => p.id === chosen)) return [...cloud];
  return [...cloud, known.find((p) => p.id === chosen) ?? { id: chosen, name: chosen, default_model: "" }];
}

export function progressText(p: SetupProgress): string {
  return (p.pct === null ? "" : `${p.pct}% · `) + p.msg;
}

// The entry whose file name the path holds (in list order), else the first.
export function chosenSpeechModel(whisperPath: string): SpeechModel {
  return SPEECH_MODELS.find((m) => whisperPath.includes(m.file)) ?? SPEECH_MODELS[0];
}

// Only a whole http(s) address is worth a request; a half-typed one would just fail slowly.
export function isCompleteHttpUrl(text: string): boolean {
  try {
    const u = new URL(text.trim());
    return (u.protocol === "http:" || u.protocol === "https:") && u.hostname !== "";
  } catch {
    return false;
  }
}

export interface Readiness {
  localAnswers: boolean;
  missingModels: string[];
  ready: boolean;
}

export function readiness(status: SetupStatus | null, prefs: Prefs): Readiness {
  const localAnswers = prefs.mode !== "cloud";
  const missingModels: string[] = [];
  if (status && localAnswers && status.ollama_ok) {
    if (!status.models.includes(prefs.fastModel)) missingModels.push(prefs.fastModel);
    if (prefs.deepModel !== prefs.fastModel && !status.models.includes(prefs.deepModel)) {
      missingModels.push(prefs.deepModel);
    }
  }
  const ready =
    status !== null && status.whisper_ok && (!localAnswers || (status.ollama_ok && missingModels.length === 0));
  return { localAnswers, missingModels, ready };
}

// Saved slots and the slot a new key goes into (null: every slot holds a key).
export function slotPlan(slots: readonly boolean[]): { saved: number[]; next: number | null } {
  const saved = slots.flatMap((held, i) => (held ? [i] : []));
  const free = slots.indexOf(false);
  const next = free >= 0 ? free : slots.length;
  return { saved, next: next < MAX_KEY_SLOTS ? next : null };
}

export class SetupModel extends Store<SetupState> {
  #pathTimer: ReturnType<typeof setTimeout> | null = null;
  #warmSettle: ReturnType<typeof setTimeout> | null = null;
  #warmTimer: ReturnType<typeof setInterval> | null = null;
  #unlisten: Promise<Unlisten>[] = [];

  constructor(private readonly deps: SetupDeps) {
    super({ providers: [], known: [], traits: {}, pluginErrors: [], localPlugins: [], status: null, progress: null, busy: false, autoTried: false });
  }

  async loadProviders(): Promise<void> {
    let reply: unknown;
    try {
      reply = await this.deps.bridge.invoke("provider_list");
    } catch {
      return;
    }
    const o = (reply ?? {}) as { providers?: unknown; errors?: unknown };
    const list = (Array.isArray(o.providers) ? o.providers : []).filter(
      (p): p is Record<string, unknown> => p !== null && typeof p === "object",
    );
    const all = list.map((p) => ({ id: str(p.id), name: str(p.name), default_model: str(p.default_model), local: p.local !== false }));
    const providers = all.filter((p) => !p.local).map(({ id, name, default_model }) => ({ id, name, default_model }));
    const known = all.map(({ id, name, default_model }) => ({ id, name, default_model }));
    // The first row of an id is the one the program uses.
    const traits: Record<string, ProviderTraits> = {};
    for (const p of list) traits[str(p.id)] ??= asTraits(p.traits);
    const localPlugins = list
      .filter((p) => p.local === true && p.id !== LOCAL_SERVER_ID)
      .map((p) => ({
        id: str(p.id),
        name: str(p.name),
        base_url: str(p.base_url),
        needs_key: p.needs_key === true,
        default_model: str(p.default_model),
      }));
    const pluginErrors = Array.isArray(o.errors) ? o.errors.filter((e): e is string => typeof e === "string") : [];
    this.set({ providers, known, traits, pluginErrors, localPlugins });
  }

  traitsOf(id: string): ProviderTraits {
    return Object.hasOwn(this.state.traits, id) ? this.state.traits[id] : NO_TRAITS;
  }

  // The provider that transcribes speech in the cloud, once the list is in.
  transcriber(): Provider | null {
    return this.state.known.find((p) => this.traitsOf(p.id).transcription_model !== "") ?? null;
  }

  async refreshSetup(): Promise<void> {
    const prefs = this.deps.prefs();
    let status: SetupStatus | null;
    try {
      status = asStatus(
        await this.deps.bridge.invoke("setup_check", { baseUrl: prefs.baseUrl, whisperPath: prefs.whisperPath }),
      );
    } catch {
      return;
    }
    if (!status) return;
    // A model is in place now: a failed download's error no longer says anything true.
    const stale = status.whisper_ok && this.state.progress?.task === "whisper" && this.state.progress.failed === true;
    this.set(stale ? { status, progress: null } : { status });
    // The program found an installed model somewhere else: use it.
    const latest = this.deps.prefs().whisperPath;
    if (status.whisper_ok && status.whisper_path !== "" && status.whisper_path !== latest) {
      this.deps.updatePrefs({ whisperPath: status.whisper_path });
    }
    this.#maybeAutoDownload();
  }

  // Once per window life, when the first status without a speech model comes in and the panel
  // is idle; a failure shows on the progress line and is not tried again.
  #maybeAutoDownload(): void {
    const s = this.state;
    if (!s.status || s.status.whisper_ok || s.busy || s.autoTried) return;
    this.set({ autoTried: true });
    void this.download(DEFAULT_SPEECH_MODEL);
  }

  async #busyRun(task: string, run: () => Promise<void>): Promise<void> {
    if (this.state.busy) return;
    this.set({ busy: true, progress: null });
    try {
      await run();
    } catch (e) {
      this.set({ progress: { task, pct: null, msg: String(e), failed: true } });
    } finally {
      this.set({ busy: false });
    }
  }

  download(file: string): Promise<void> {
    return this.#busyRun("whisper", async () => {
      const path = await this.deps.bridge.invoke("whisper_download", { model: file });
      if (typeof path === "string" && path !== "") this.deps.updatePrefs({ whisperPath: path });
      await this.refreshSetup();
    });
  }

  pull(model: string): Promise<void> {
    return this.#busyRun("ollama", async () => {
      await this.deps.bridge.invoke("ollama_pull", { baseUrl: this.deps.prefs().baseUrl, model });
      await this.refreshSetup();
    });
  }

  // A new speech-model path: checked and loaded once the typing pauses.
  whisperPathChanged(): void {
    if (this.#pathTimer !== null) clearTimeout(this.#pathTimer);
    this.#pathTimer = null;
    if (this.deps.prefs().whisperPath.trim() === "") return;
    this.#pathTimer = setTimeout(() => {
      this.#pathTimer = null;
      void this.refreshSetup();
      this.deps.bridge.invoke("whisper_preload", { modelPath: this.deps.prefs().whisperPath }).catch(() => {});
    }, EDIT_SETTLE_MS);
  }

  // One keep-warm tick with the newest preferences. In "auto" mode a stored key for the primary
  // provider means the answers go there, so the local models are left alone.
  async warmTick(): Promise<void> {
    const prefs = this.deps.prefs();
    if (prefs.mode === "cloud" || !isCompleteHttpUrl(prefs.baseUrl)) return;
    if (prefs.mode === "auto") {
      let slots: unknown = [];
      try {
        slots = await this.deps.bridge.invoke("secret_slots", { provider: prefs.cloudProvider });
      } catch {
        slots = [];
      }
      if (Array.isArray(slots) && slots.some((s) => s === true)) return;
    }
    const now = this.deps.prefs();
    const args = { baseUrl: now.baseUrl, answerMode: now.answerMode === "" ? null : now.answerMode, persona: now.persona };
    this.deps.bridge.invoke("warm_model", { ...args, model: now.fastModel }).catch(() => {});
    if (now.deepModel !== now.fastModel) {
      this.deps.bridge.invoke("warm_model", { ...args, model: now.deepModel }).catch(() => {});
    }
  }

  // (Re)starts the keep-warm period: a tick at once, then one every interval; none in "cloud".
  restartWarm(): void {
    this.#stopWarm();
    if (this.deps.prefs().mode === "cloud") return;
    void this.warmTick();
    this.#warmTimer = setInterval(() => void this.warmTick(), WARM_INTERVAL_MS);
  }

  // An edit of the address or a model name: the restart waits for the typing to pause.
  warmSettingsEdited(): void {
    if (this.#warmSettle !== null) clearTimeout(this.#warmSettle);
    this.#warmSettle = setTimeout(() => {
      this.#warmSettle = null;
      this.restartWarm();
    }, EDIT_SETTLE_MS);
  }

  #stopWarm(): void {
    if (this.#warmSettle !== null) clearTimeout(this.#warmSettle);
    if (this.#warmTimer !== null) clearInterval(this.#warmTimer);
    this.#warmSettle = null;
    this.#warmTimer = null;
  }

  // Run after every context change: one tick now (nothing in "cloud" mode).
  triggerWarm(): void {
    void this.warmTick();
  }

  attach(): void {
    const b = this.deps.bridge;
    this.#unlisten = [
      b.listen("setup-progress", (e) => {
        const p = asProgress(e.payload);
        if (p) this.set({ progress: p });
      }),
      b.listen("ollama-ready", () => {
        this.triggerWarm();
        void this.refreshSetup();
      }),
    ];
  }

  detach(): void {
    for (const p of this.#unlisten) void p.then((off) => off());
    this.#unlisten = [];
    this.#stopWarm();
    if (this.#pathTimer !== null) clearTimeout(this.#pathTimer);
    this.#pathTimer = null;
  }
}
