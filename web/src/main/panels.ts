// The Diagnostics block's rows from the record of "diag_get", and the skill packs of the Persona block.
import type { Invoker } from "../frame/commands";
import { Store } from "../frame/store";

export type DiagRecord = Record<string, unknown>;

const num = (v: unknown): number => (typeof v === "number" ? v : 0);
const orElse = (v: unknown, fallback: string): string => (typeof v === "string" && v !== "" ? v : fallback);
const either = (v: unknown, yes: string, no: string): string => (v === true ? yes : no);

function percentiles(d: DiagRecord, prefix: string, tail: string, none: string): string {
  const n = num(d[`${prefix}_samples`]);
  if (n <= 0) return none;
  return `p50 ${String(d[`${prefix}_p50_ms`])} ms · p95 ${String(d[`${prefix}_p95_ms`])} ms (${tail.replace("{}", String(n))})`;
}

// A damaged database (found at start or during the run) was kept aside and a new one took what
// could still be read.
function storeRow(d: DiagRecord): string {
  if (d.store_ok !== true) return "unavailable — answers not persisted";
  return typeof d.store_reset === "string" && d.store_reset !== ""
    ? `reset — the damaged file was kept as ${d.store_reset}`
    : "ok";
}

export function diagRows(d: DiagRecord): [string, string][] {
  return [
    ["Microphone", orElse(d.mic_device, "not found")],
    ["Loopback (system audio)", orElse(d.loopback_device, "not found")],
    ["Whisper model", orElse(d.whisper_model, "not loaded")],
    ["Listening", either(d.listening, "yes", "no")],
    ["Session store", storeRow(d)],
    ["Capture protection", either(d.capture_protect, "on", "off")],
    ["Mic", either(d.mic_open, "always on", "push-to-talk")],
    ["Overlay click-through", either(d.overlay_click_through, "on", "off")],
    ["Hotkeys", orElse(d.hotkey_errors, "all registered")],
    ["Answer latency", percentiles(d, "answer", "{} answers this run", "no answers yet this run")],
    ["STT partial decode", percentiles(d, "stt_partial", "last {} partials", "no partials decoded yet")],
    ["STT final decode", percentiles(d, "stt_final", "last {} finals", "no finals decoded yet")],
  ];
}

export interface DiagState {
  record: DiagRecord | null;
  error: string;
}

// The Diagnostics block's record: asked when the block opens and on Refresh.
export class Diagnostics extends Store<DiagState> {
  constructor(private readonly bridge: Invoker) {
    super({ record: null, error: "" });
  }

  async load(): Promise<void> {
    try {
      const record = await this.bridge.invoke("diag_get");
      if (record !== null && typeof record === "object") this.set({ record: record as DiagRecord, error: "" });
    } catch (e) {
      this.set({ error: String(e) });
    }
  }
}

export interface Pack {
  name: string;
  description: string;
  body: string;
}

export interface PacksState {
  dir: string;
  // Null when the list is not loaded or could not be read: the pack controls hide.
  packs: Pack[] | null;
}

export class Packs extends Store<PacksState> {
  constructor(private readonly bridge: Invoker) {
    super({ dir: "", packs: null });
  }

  async load(): Promise<void> {
    try {
      const reply = (await this.bridge.invoke("packs_list")) as { dir?: unknown; packs?: unknown } | null;
      const list = Array.isArray(reply?.packs) ? reply.packs : [];
      const str = (v: unknown) => (typeof v === "string" ? v : "");
      const packs = list
        .filter((p): p is Record<string, unknown> => p !== null && typeof p === "object")
        .map((p) => ({ name: str(p.name), description: str(p.description), body: str(p.body) }));
      this.set({ dir: str(reply?.dir), packs });
    } catch {
      this.set({ packs: null });
    }
  }
}
