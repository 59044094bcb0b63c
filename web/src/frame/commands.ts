// Every command the page may call: name → [arguments, answer]. A C++ test reads this file and
// holds `Commands` to the dispatcher's table and `PluginCommands` to the shell's plug-in grant,
// so each entry starts its own line, two spaces in, with the name first.
//
// Optional native arguments take a value, null or nothing. Records the page checks with a reader
// of its own (history rows, diagnostics, reports) answer `unknown`: the reader is the type.

type None = Record<string, never>;
type Opt<T> = T | null | undefined;
type Switch = [{ on: boolean }, null];

export interface ScreenRegion {
  x: number;
  y: number;
  w: number;
  h: number;
}

// An update the updater plug-in found; `rid` names it in later calls.
export interface UpdateHandle {
  rid: number;
  currentVersion?: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

type Physical<T> = { value: { Physical: T } };
type Size = { width: number; height: number };
type Position = { x: number; y: number };

export interface Commands {
  app_info: [None, { name: string; version: string; os: string; arch: string }];
  hotkeys_get: [None, Record<string, string>];
  hotkey_actions_get: [None, unknown];
  hotkeys_set: [{ hotkeys: Record<string, string> }, null];
  hotkey_errors_get: [None, string];
  hotkey_key_name: [{ code: string }, string];
  hotkey_notice_get: [None, string];
  hotkeys_suspend: Switch;
  hotkey_force_get: [None, boolean];
  hotkey_force_set: Switch;
  capture_protect_get: [None, boolean];
  capture_protect_set: Switch;
  taskbar_hide_get: [None, boolean];
  taskbar_hide_set: Switch;
  overlay_click_through_get: [None, boolean];
  overlay_click_through_set: Switch;
  overlay_focusable: Switch;
  overlay_show: [None, null];
  overlay_toggle: [None, null];
  overlay_status_get: [None, unknown];
  overlay_status_set: [{ listening: boolean; micOpen: boolean; pttDown: boolean; mode: string; snaps?: Opt<number> }, null];
  overlay_ask: [{ question: string }, null];
  mic_open_get: [None, boolean];
  mic_open_set: [{ open: boolean }, null];
  clipboard_text: [None, string];
  session_start: [{ modelPath: string; sttMode?: Opt<string> }, null];
  session_stop: [None, null];
  session_end: [None, null];
  diag_get: [None, unknown];
  warm_model: [{ baseUrl: string; model: string; answerMode?: Opt<string>; persona?: Opt<string> }, null];
  warm_connection: [{ provider: string }, null];
  whisper_preload: [{ modelPath: string }, null];
  provider_list: [None, unknown];
  secret_set: [{ provider: string; key: string; index?: Opt<number> }, null];
  secret_exists: [{ provider: string; index?: Opt<number> }, boolean];
  secret_slots: [{ provider: string }, boolean[]];
  secret_delete: [{ provider: string; index?: Opt<number> }, null];
  // `args` is the answer request record that session/answers builds.
  assist_generate: [{ args: object }, string];
  assist_commit: [
    { question: string; answer: string; provider: string; model: string; localBaseUrl: string; localFastModel: string },
    null,
  ];
  assist_reveal: [{ question: string; answer: string; backend: string; provider: string; model: string }, null];
  assist_cancel: [None, null];
  history_get: [None, unknown];
  history_delete: [{ id: number }, null];
  sessions_get: [None, unknown];
  store_repair_get: [None, unknown];
  session_answers: [{ id: number }, unknown];
  session_delete: [{ id: number }, null];
  data_export: [None, string];
  data_wipe: [None, null];
  region_select: [None, null];
  solve_screen: [{ region?: Opt<ScreenRegion>; image?: Opt<string> }, string];
  // The PNG as base64.
  solve_screen_png: [{ region?: Opt<ScreenRegion> }, string];
  verify_solution: [{ code: string; lang: string; samples: [string, string][]; loose: boolean }, unknown];
  setup_check: [{ baseUrl: string; whisperPath: string }, unknown];
  // The downloaded model's path.
  whisper_download: [{ model?: Opt<string> }, string];
  ollama_pull: [{ baseUrl: string; model: string }, null];
  github_fetch: [{ user: string }, string];
  // The number of characters kept.
  context_set: [{ kind: string; path?: Opt<string>; text?: Opt<string> }, number];
  context_get: [None, Record<string, number>];
  context_clear: [{ kind: string }, null];
  jd_coverage: [{ answer: string }, unknown];
  packs_list: [None, unknown];
  open_ollama_site: [None, null];
}

export interface PluginCommands {
  "plugin:app|version": [None, string];
  "plugin:dialog|open": [{ multiple: boolean; filters: { name: string; extensions: string[] }[] }, string | null];
  "plugin:event|emit": [{ event: string; payload: unknown }, null];
  "plugin:process|restart": [None, null];
  "plugin:resources|close": [{ rid: number }, null];
  // `managed`: the system's package manager updates this copy; `cannotUpdate`: why this copy
  // cannot update itself. Nothing is offered to either.
  "plugin:updater|check": [None, UpdateHandle | { managed: true } | { cannotUpdate: string } | null];
  // `onEvent` names the progress event the shell sends to the calling window.
  "plugin:updater|download_and_install": [{ rid: number; onEvent: unknown }, null];
  "plugin:window|available_monitors": [None, { position: Position; size: Size; scaleFactor: number }[]];
  "plugin:window|close": [None, null];
  "plugin:window|inner_size": [None, Size];
  "plugin:window|outer_position": [None, Position];
  "plugin:window|scale_factor": [None, number];
  "plugin:window|set_opacity": [{ value: number }, null];
  "plugin:window|set_position": [Physical<Position>, null];
  "plugin:window|set_size": [Physical<Size>, null];
  "plugin:window|start_dragging": [None, null];
}

type All = Commands & PluginCommands;
export type CommandName = keyof All;
export type ArgsOf<K extends CommandName> = All[K][0];
export type ResultOf<K extends CommandName> = All[K][1];
// The commands whose arguments may all be left out.
type Bare = { [K in CommandName]: {} extends ArgsOf<K> ? K : never }[CommandName];

// The commands a model calls; the window's bridge, or a fake in tests.
export interface Invoker {
  invoke<K extends Bare>(cmd: K, args?: ArgsOf<K>): Promise<ResultOf<K>>;
  invoke<K extends Exclude<CommandName, Bare>>(cmd: K, args: ArgsOf<K>): Promise<ResultOf<K>>;
}
