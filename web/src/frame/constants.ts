export const DEFAULT_LOCAL_BASE_URL = "http://localhost:11434/v1";
export const DEFAULT_FAST_MODEL = "qwen3:4b-instruct-2507-q4_K_M";
export const DEFAULT_DEEP_MODEL = "qwen3:4b-instruct-2507-q4_K_M";
export const WARM_INTERVAL_MS = 240_000;
export const DEFAULT_SPEECH_MODEL = "ggml-small.en.bin";

export interface SpeechModel {
  file: string;
  label: string;
  reason: string;
}

export const SPEECH_MODELS: readonly SpeechModel[] = [
  {
    file: "ggml-large-v3-turbo-q5_0.bin",
    label: "large-v3-turbo — most accurate, SLOWEST",
    reason:
      "Best for accents + other languages (Hindi, code-switching), ~547 MB — needs a strong GPU: on iGPU-class hardware decode lags live speech and answers arrive tens of seconds late (measured 2026-07-23)",
  },
  { file: "ggml-small.bin", label: "small — multilingual", reason: "Other languages on a budget, ~466 MB" },
  {
    file: "ggml-small.en.bin",
    label: "small.en — fast (default)",
    reason: "Fast, English only — installed automatically on first run, ~466 MB",
  },
  { file: "ggml-base.en.bin", label: "base.en — very fast", reason: "Very fast, English only, lower accuracy, ~142 MB" },
  { file: "ggml-tiny.en.bin", label: "tiny.en — weakest hardware", reason: "Fastest possible, lowest accuracy, ~75 MB" },
];

export interface Choice {
  value: string;
  label: string;
}

// The empty value means "no answer mode" and is sent as null.
export const ANSWER_MODES: readonly Choice[] = [
  { value: "", label: "General" },
  { value: "behavioral", label: "Behavioral (STAR)" },
  { value: "technical", label: "Technical" },
  { value: "system-design", label: "System design" },
];

export interface ContextKind {
  kind: string;
  label: string;
  hint?: string;
}

export const CONTEXT_KINDS: readonly ContextKind[] = [
  {
    kind: "metrics",
    label: "Your numbers (scale & impact)",
    hint: [
      "YOUR OWN numbers, one line per project — the figures your resume had no room for. Tolm quotes them exactly and reuses the same one all interview, so fill in every blank yourself.",
      "<project> — <N> bookings/day at peak, <N> user roles, rate limit <N>/min",
      "<project> — <N> production builds, deploy <N> min -> <N> min",
    ].join("\n"),
  },
  { kind: "resume", label: "Resume" },
  { kind: "jd", label: "Job description" },
  { kind: "notes", label: "Study notes / Q&A" },
  { kind: "prep", label: "Prep pack (generated)" },
];

export const SOLVE_LANGUAGES: readonly string[] = [
  "Python",
  "JavaScript",
  "TypeScript",
  "Java",
  "C++",
  "C#",
  "Go",
  "Rust",
  "SQL",
];

export type TabId = "session" | "practice" | "context" | "history" | "settings";

export interface Tab {
  id: TabId;
  label: string;
  title: string;
  icon: TabId;
}

export const TABS: readonly Tab[] = [
  { id: "session", label: "Session", title: "Session — live interview", icon: "session" },
  { id: "practice", label: "Practice", title: "Practice — mock interview", icon: "practice" },
  { id: "context", label: "Context", title: "Context — resume, JD & prep pack", icon: "context" },
  { id: "history", label: "History", title: "History — sessions & answers", icon: "history" },
  { id: "settings", label: "Settings", title: "Settings — models, keys, hotkeys", icon: "settings" },
];
