// The pieces of a multi-model solve that need no bridge: which providers race, how long each may
// take, what the board shows for every answer, and what the verifier is asked to check.
import { capAnswer } from "../answer/cap";
import type { Prefs } from "../frame/prefs";
import type { ProviderTraits } from "../frame/providers";
import { extractSamples, isAnyAnswerProblem, parseStarter, problemProper, type Sample } from "./problem";
import type { VerifyReport } from "./prompts";

export const PROVIDER_CAP_MS = 420_000;
export const OPENROUTER_CAP_MS = 45_000;
export const MAX_REPAIRS = 4;

export const MODEL_LADDERS: Readonly<Record<string, readonly string[]>> = {
  gemini: ["gemini-flash-latest", "gemini-flash-lite-latest"],
  nvidia: ["deepseek-ai/deepseek-v4-pro", "deepseek-ai/deepseek-v4-flash", "moonshotai/kimi-k2.6"],
};
export const VISION_MODELS: readonly string[] = ["gemini-flash-latest", "gemini-flash-lite-latest"];

export const SOLVING = "_(solving…)_";

type RoutePrefs = Pick<Prefs, "mode" | "cloudProvider" | "cloudBackups">;

// The one leg of a solve when Answers are "Local only": the local endpoint, asked as every other
// answer is in that mode.
export const LOCAL_LEG = "local";
export const LOCAL_LEG_NAME = "Local model";

// The main provider, then each backup's, empty ones dropped, each once in its first place; with
// Answers on "Local only", the local endpoint alone.
export function compareProviders(prefs: RoutePrefs): string[] {
  if (prefs.mode === "local") return [LOCAL_LEG];
  const out: string[] = [];
  for (const p of [prefs.cloudProvider, ...prefs.cloudBackups.map((b) => b.provider)]) {
    if (p && !out.includes(p)) out.push(p);
  }
  return out;
}

// Whether a cloud provider is among those a solve asks; none is with Answers on "Local only".
export function usesProvider(prefs: RoutePrefs, id: string): boolean {
  return id !== LOCAL_LEG && compareProviders(prefs).includes(id);
}

// The time a leg may take; null for a provider that thinks at length, which is always waited for.
export function legCapMs(provider: string, traits: ProviderTraits): number | null {
  if (traits.long_thinking) return null;
  return provider === "openrouter" ? OPENROUTER_CAP_MS : PROVIDER_CAP_MS;
}

const THINKING_ONLY = ["*(no final answer arrived", "*(ran out of"];

export function isThinkingOnly(reply: string): boolean {
  return THINKING_ONLY.some((p) => reply.startsWith(p));
}

// A leg's reply as the board shows it: a reply that is all reasoning says so on top; any other has
// its reasoning spans removed.
export function cleanLegReply(reply: string): string {
  if (isThinkingOnly(reply)) {
    return `> **No code — budget went entirely to reasoning. The thinking itself is below.**\n\n${reply}`;
  }
  return reply.replace(/<think>[\s\S]*?<\/think>/gi, "").trim();
}

export type LegOutcome = { timedOut: true } | { timedOut: false; text: string; error: string | null };

export function legSection(outcome: LegOutcome, capMs: number | null): string {
  if (outcome.timedOut) return `_(still thinking after ${Math.round((capMs ?? 0) / 1000)}s — no answer in time)_`;
  if (outcome.text !== "") return outcome.text;
  if (outcome.error !== null) return `_(request failed)_\n\n\`\`\`\n${outcome.error}\n\`\`\``;
  return "_(returned an empty answer)_";
}

export interface BoardEntry {
  name: string;
  status: string;
  section: string;
}

// A section cut inside a code block would swallow the rest of the board.
function closeFences(section: string): string {
  const fences = section.match(/```/g)?.length ?? 0;
  return fences % 2 === 1 ? `${section}\n\`\`\`` : section;
}

// Solve replies are read to their end: each is capped on the board as an answer is.
export function renderBoard(entries: readonly BoardEntry[]): string {
  return entries.map((e) => `## ${e.name}${e.status}\n\n${closeFences(capAnswer(e.section))}\n\n`).join("");
}

// What a compare checks its answers against.
export interface Preparation {
  loose: boolean;
  samples: Sample[];
  skipNote: string | null;
}

const hasLetter = (s: Sample) => /[A-Za-z]/.test(s.output);

export function prepareProblem(problem: string, trusted: boolean): Preparation {
  const proper = problemProper(problem);
  const loose = isAnyAnswerProblem(proper);
  const examples = trusted ? extractSamples(proper) : [];
  // The verifier feeds a program's stdin; an example that calls a function gives nothing to feed.
  const found = examples.filter((s) => !s.call);
  if (parseStarter(problem).starter !== "" || (examples.length > 0 && found.length === 0)) {
    return { loose, samples: [], skipNote: "not verified — function-signature problem (examples are arguments, not stdin)" };
  }
  if (!trusted) return { loose, samples: [], skipNote: "not verified — capture isn't verbatim (use 📋 Clipboard)" };
  if (found.length === 0) return { loose, samples: [], skipNote: "not verified — no samples found in the problem" };
  if (loose && !found.some(hasLetter)) {
    return { loose, samples: [], skipNote: "not verified — any-answer problem with no fixed output to check" };
  }
  return { loose, samples: found, skipNote: null };
}

export const Status = {
  skipped: (note: string) => ` — _${note}_`,
  noCode: " — _not verified — no code block in this answer_",
  otherLanguage: (lang: string) => ` — _not verified — the verifier runs only Python and C++, not ${lang}_`,
  verifying: " — _verifying…_",
  repairing: (r: VerifyReport, attempt: number) => ` — 🔧 ${r.passed}/${r.total} — repairing (try ${attempt})…`,
  verifierFailed: (error: string) => ` — _verifier failed: ${error.slice(0, 120)}_`,
  final(r: VerifyReport, loose: boolean): string {
    const counts = `${r.passed}/${r.total}`;
    if (r.passed !== r.total) {
      return ` — ❌ ${counts} ${loose ? "partial" : "samples"}${r.note ? ` (${r.note})` : ""}`;
    }
    return loose
      ? ` — ⚠️ ${counts} partial (any-answer problem: ran clean, YES/NO matched, values unchecked)`
      : ` — ✅ ${counts} samples`;
  },
};
