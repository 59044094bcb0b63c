// The main window mounted over a fake bridge in happy-dom (the file that imports this asks for
// happy-dom): the start-up replies every tab needs, and helpers that click, type and let the
// window settle the way a user's actions do.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach } from "vitest";
import { setBridge } from "../../src/frame/bridge";
import { PREFS_KEY } from "../../src/frame/prefs";
import { MainView } from "../../src/main/MainView";
import { fakeBridge, flush, type Reply } from "./fakeBridge";
import { HOTKEY_ROWS } from "./hotkeyRows";

export const MAP = { "answer-latest": "ctrl+shift+space", "overlay-scroll": "ctrl+shift+down" };
export const PROVIDERS = {
  providers: [
    { id: "ollama", name: "Ollama", default_model: "", local: true },
    { id: "groq", name: "Groq", default_model: "llama-3.3", local: false, traits: { transcription_model: "whisper" } },
    { id: "gemini", name: "Gemini", default_model: "", local: false },
  ],
  errors: [],
};

export function table(over: Record<string, Reply> = {}): Record<string, Reply> {
  return {
    "plugin:app|version": () => "0.4.1",
    "plugin:updater|check": () => null,
    app_info: () => ({ name: "Tolm", version: "0.4.1", os: "linux", arch: "x86_64" }),
    provider_list: () => PROVIDERS,
    hotkey_errors_get: () => "",
    hotkey_notice_get: () => "",
    hotkey_key_name: () => "",
    hotkeys_get: () => MAP,
    hotkey_actions_get: () => HOTKEY_ROWS,
    hotkeys_set: () => null,
    hotkeys_suspend: () => null,
    context_get: () => ({}),
    mic_open_get: () => false,
    capture_protect_get: () => true,
    overlay_click_through_get: () => false,
    taskbar_hide_get: () => false,
    hotkey_force_get: () => false,
    setup_check: () => ({ whisper_ok: true, whisper_path: "/m/ggml-small.en.bin", ollama_ok: true, models: ["qwen3:4b-instruct-2507-q4_K_M"] }),
    secret_slots: () => [false, false, false, false, false],
    secret_set: () => null,
    secret_delete: () => null,
    warm_model: () => null,
    whisper_preload: () => null,
    packs_list: () => ({ dir: "/data/plugins", packs: [{ name: "Backend", description: "Senior backend", body: "Be a backend engineer." }] }),
    diag_get: () => ({ answer_samples: 4, answer_p50_ms: 30, answer_p95_ms: 40 }),
    ...over,
  };
}

export let root: HTMLElement;
beforeEach(() => {
  localStorage.clear();
  root = document.createElement("div");
  document.body.appendChild(root);
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  setBridge(null);
});

export async function mount(over: Record<string, Reply> = {}, prefs: Record<string, unknown> = { whisperPath: "/m/ggml-small.en.bin" }) {
  localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));
  const f = fakeBridge(table(over));
  setBridge(f.bridge);
  act(() => render(<MainView />, root));
  await settle();
  return f;
}

export async function settle() {
  await act(async () => {
    await flush(40);
  });
}

export const $ = <T extends Element = HTMLElement>(sel: string) => root.querySelector(sel) as T | null;
export const $$ = (sel: string) => [...root.querySelectorAll(sel)] as HTMLElement[];
export const text = (sel: string) => $(sel)?.textContent ?? null;
export const stored = () => JSON.parse(localStorage.getItem(PREFS_KEY) ?? "{}");

export async function click(sel: string | Element) {
  const el = typeof sel === "string" ? $(sel) : sel;
  if (!el) throw new Error(`nothing matches ${String(sel)}`);
  act(() => (el as HTMLElement).click());
  await settle();
}

export async function type(el: Element | null, value: string, event = "input") {
  if (!el) throw new Error("no element to type into");
  (el as HTMLInputElement).value = value;
  act(() => {
    el.dispatchEvent(new Event(event, { bubbles: true }));
  });
  await settle();
}

export async function openSettings() {
  await click("[data-tab='settings']");
}

export async function openBlock(name: string) {
  const d = $<HTMLDetailsElement>(`[data-block='${name}']`);
  if (!d) throw new Error(`no block ${name}`);
  act(() => {
    d.open = true;
    d.dispatchEvent(new Event("toggle"));
  });
  await settle();
}
