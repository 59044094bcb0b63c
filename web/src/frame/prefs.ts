import { ANSWER_MODES, DEFAULT_DEEP_MODEL, DEFAULT_FAST_MODEL, DEFAULT_LOCAL_BASE_URL, SOLVE_LANGUAGES } from "./constants";
import { LANGUAGES } from "./i18n";

export const PREFS_KEY = "tavik.prefs";

export type Routing = "local" | "auto" | "cloud";

export interface BackupRow {
  provider: string;
  model: string;
}

export interface Prefs {
  mode: Routing;
  sttMode: Routing;
  answerMode: string;
  baseUrl: string;
  fastModel: string;
  deepModel: string;
  cloudProvider: string;
  cloudModel: string;
  cloudBackups: BackupRow[];
  whisperPath: string;
  overlayOpacity: number;
  crawlWpm: number;
  solveLang: string;
  persona: string;
  autoAnswer: boolean;
  githubUser: string;
  railOpen: boolean;
  locale: string;
  autoUpdateCheck: boolean;
  theme: string;
  dark: boolean;
  oled: boolean;
  // Older keys and unknown ones ride along untouched.
  [extra: string]: unknown;
}

export function defaultPrefs(): Prefs {
  return {
    mode: "auto",
    sttMode: "local",
    answerMode: "",
    baseUrl: DEFAULT_LOCAL_BASE_URL,
    fastModel: DEFAULT_FAST_MODEL,
    deepModel: DEFAULT_DEEP_MODEL,
    cloudProvider: "gemini",
    cloudModel: "",
    cloudBackups: [],
    whisperPath: "",
    overlayOpacity: 1,
    crawlWpm: 185,
    solveLang: "",
    persona: "",
    autoAnswer: false,
    githubUser: "",
    railOpen: true,
    locale: "en",
    autoUpdateCheck: true,
    theme: "",
    dark: true,
    oled: true,
  };
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// The values each choice offers; a stored value outside them gives way to the default.
const CHOICES: Readonly<Record<string, ReadonlySet<string>>> = {
  mode: new Set(["local", "auto", "cloud"]),
  sttMode: new Set(["local", "auto", "cloud"]),
  answerMode: new Set(ANSWER_MODES.map((m) => m.value)),
  solveLang: new Set(["", ...SOLVE_LANGUAGES]),
  locale: new Set(LANGUAGES.map((l) => l.code)),
};

// The ranges of the sliders that set the numbers; a stored number outside is pulled to the
// nearer end, so a hand-edited or old record cannot leave the overlay beyond its controls.
export const PREF_RANGES: Readonly<Record<string, readonly [number, number]>> = {
  overlayOpacity: [0, 1],
  crawlWpm: [100, 300],
};

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// A stored value whose type does not fit its key (say `cloudBackups: null`) would break the views
// that read it; such a value gives way to the key's default.
function fits(key: string, value: unknown, fallback: unknown): boolean {
  const choices = CHOICES[key];
  if (choices) return typeof value === "string" && choices.has(value);
  if (Array.isArray(fallback)) return Array.isArray(value);
  if (typeof fallback === "number") return typeof value === "number" && Number.isFinite(value);
  return typeof value === typeof fallback;
}

function clampRanges(prefs: Prefs): void {
  for (const [key, [low, high]] of Object.entries(PREF_RANGES)) {
    prefs[key] = Math.min(high, Math.max(low, prefs[key] as number));
  }
}

function backupRows(value: unknown[]): BackupRow[] {
  return value.filter(isPlainObject).map((row) => ({
    ...row,
    provider: typeof row.provider === "string" ? row.provider : "",
    model: typeof row.model === "string" ? row.model : "",
  }));
}

export function parsePrefs(text: string | null): Prefs {
  const defaults = defaultPrefs();
  let stored: unknown;
  try {
    stored = JSON.parse(text ?? "{}");
  } catch {
    return defaults;
  }
  if (!isPlainObject(stored)) return defaults;

  const prefs: Prefs = { ...defaults, ...stored } as Prefs;
  for (const [key, fallback] of Object.entries(defaults)) {
    if (!fits(key, prefs[key], fallback)) prefs[key] = fallback;
  }
  clampRanges(prefs);
  prefs.cloudBackups = backupRows(prefs.cloudBackups);

  if (prefs.deepModel === "qwen2.5-coder:7b" || prefs.deepModel === "qwen2.5-coder:3b") {
    prefs.deepModel = DEFAULT_DEEP_MODEL;
  }
  if (prefs.fastModel === "llama3.2:3b") prefs.fastModel = DEFAULT_FAST_MODEL;

  const provider2 = prefs.cloudProvider2;
  if (typeof provider2 === "string" && provider2 !== "" && prefs.cloudBackups.length === 0) {
    const model2 = typeof prefs.cloudModel2 === "string" ? prefs.cloudModel2 : "";
    prefs.cloudBackups = [{ provider: provider2, model: model2 }];
  }
  prefs.theme = "";
  if (prefs.dark) prefs.oled = true;
  return prefs;
}

function defaultStore(): KeyValueStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// The migrated record is not written back here; it reaches storage with the first change.
export function loadPrefs(store: KeyValueStore | null = defaultStore()): Prefs {
  if (!store) return defaultPrefs();
  let text: string | null;
  try {
    text = store.getItem(PREFS_KEY);
  } catch {
    return defaultPrefs();
  }
  return parsePrefs(text);
}

export function mergePrefs(current: Prefs, change: Partial<Prefs>): Prefs {
  return { ...current, ...change };
}

export function storePrefs(prefs: Prefs, store: KeyValueStore | null = defaultStore()): void {
  store?.setItem(PREFS_KEY, JSON.stringify(prefs));
}
