// The page's side of the bridge to the shell.
//
// Contract with the shell:
// - The shell's user script defines `window.__TOLM__ = { label, key }` in our origin only:
//   the window's label ("main", "overlay", "region") and the invoke key.
// - A call is `window.webkit.messageHandlers.tolm.postMessage({cmd, args, key})`; its promise
//   resolves with `{ok: value}` or `{err: text}`.
// - The shell delivers every event to every window by calling `window.__tolmDeliver(batch)`:
//   the events of one main-loop turn as `[event, payload, target]` entries in the order they
//   were sent, `target` being null for "all windows" or the label it is addressed to; the page
//   filters, so `listen` also sees events meant for others.
// - `emit` is the command "plugin:event|emit" with `{event, payload}`; the shell sends it to all
//   windows, the sender included.
// - The updater's progress: "plugin:updater|download_and_install" takes `{rid, onEvent}`, where
//   `onEvent` names an event "updater-progress-N" of the page's own choosing, heard through
//   `listenOwn`. The shell sends that event to the calling window only, one per progress message
//   `{event: "Started", data: {contentLength}}` (null when unknown), `{event: "Progress", data:
//   {chunkLength}}`, `{event: "Finished", data: null}`, all before the call answers. The page
//   removes its listener when the call ends (frame/updaterPort.ts).

import type { ArgsOf, CommandName, Invoker, ResultOf } from "./commands";
import type { EventName, Emits, Handler, Listens, PayloadArgs, TolmEvent, Unlisten } from "./events";

export type { Handler, TolmEvent, Unlisten };

// One event as the shell hands it over in a batch.
export type Delivery = [event: string, payload: unknown, target?: string | null];

export interface CallMessage {
  cmd: string;
  args: unknown;
  key: string;
}

export type Reply = { ok: unknown } | { err: unknown };

export interface Transport {
  post(message: CallMessage): Promise<Reply>;
  label: string | null;
  key: string;
}

export interface Bridge extends Invoker, Listens, Emits {
  readonly label: string | null;
  // Entry point for events coming from the shell.
  deliver(event: string, payload: unknown, target?: string | null): void;
}

// Hands each event of a batch to the bridge in order; an entry that is not an event is skipped.
export function deliverBatch(b: Pick<Bridge, "deliver">, batch: unknown): void {
  if (!Array.isArray(batch)) return;
  for (const entry of batch) {
    if (!Array.isArray(entry) || typeof entry[0] !== "string") continue;
    const target = typeof entry[2] === "string" ? entry[2] : null;
    b.deliver(entry[0], entry[1], target);
  }
}

// Replaces lone surrogates (left by cutting text at a UTF-16 length) with U+FFFD.
export function wellFormed(s: string): string {
  const f = (s as { toWellFormed?: () => string }).toWellFormed;
  if (typeof f === "function") return f.call(s);
  return s.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "\uFFFD");
}

export function wellFormedDeep(value: unknown): unknown {
  if (typeof value === "string") return wellFormed(value);
  if (Array.isArray(value)) return value.map(wellFormedDeep);
  if (value !== null && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[wellFormed(k)] = wellFormedDeep(v);
    return out;
  }
  return value;
}

function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

interface Entry {
  handler: Handler;
  ownOnly: boolean;
}

export function createBridge(transport: Transport): Bridge {
  const handlers = new Map<string, Set<Entry>>();
  const label = transport.label;

  const add = (event: string, handler: Handler, ownOnly: boolean): Promise<Unlisten> => {
    const entry: Entry = { handler, ownOnly };
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    set.add(entry);
    return Promise.resolve(() => {
      handlers.get(event)?.delete(entry);
    });
  };

  const invoke = async <K extends CommandName>(cmd: K, args?: ArgsOf<K>): Promise<ResultOf<K>> => {
    let reply: Reply;
    try {
      reply = await transport.post({ cmd, args: wellFormedDeep(args ?? {}), key: transport.key });
    } catch (e) {
      // Callers show the rejection as text; keep it a bare string.
      throw errorText(e);
    }
    if (reply && typeof reply === "object" && "err" in reply) throw errorText(reply.err);
    if (reply && typeof reply === "object" && "ok" in reply) return reply.ok as ResultOf<K>;
    throw "malformed reply";
  };

  return {
    label,
    invoke,
    listen: (event, handler) => add(event, handler as Handler, false),
    listenOwn: (event, handler) => add(event, handler as Handler, true),
    emit: async <K extends EventName>(event: K, ...payload: PayloadArgs<K>) => {
      await invoke("plugin:event|emit", { event, payload: payload[0] ?? null });
    },
    deliver(event, payload, target = null) {
      const set = handlers.get(event);
      if (!set) return;
      const e: TolmEvent = { event, payload, target: target ?? null };
      for (const entry of [...set]) {
        if (entry.ownOnly && e.target !== null && e.target !== label) continue;
        try {
          entry.handler(e);
        } catch (err) {
          console.error(`handler for ${event} failed:`, err);
        }
      }
    },
  };
}

interface TolmGlobals {
  __TOLM__?: { label?: string; key?: string };
  __tolmDeliver?: (batch: Delivery[]) => void;
  webkit?: { messageHandlers?: { tolm?: { postMessage(m: unknown): Promise<unknown> } } };
}

function globals(): TolmGlobals {
  return globalThis as unknown as TolmGlobals;
}

export function windowLabel(): string | null {
  const label = globals().__TOLM__?.label;
  return typeof label === "string" && label ? label : null;
}

function nativeTransport(): Transport {
  const g = globals();
  return {
    label: windowLabel(),
    key: g.__TOLM__?.key ?? "",
    post: async (message) => {
      const handler = g.webkit?.messageHandlers?.tolm;
      if (!handler) throw "the shell bridge is not available";
      // The shell answers with JSON text, which keeps the answer's key order.
      const raw = await handler.postMessage(message);
      return (typeof raw === "string" ? JSON.parse(raw) : raw) as Reply;
    },
  };
}

let current: Bridge | null = null;

// The window's bridge, created on first use and wired to the shell's event delivery.
export function bridge(): Bridge {
  if (!current) {
    current = createBridge(nativeTransport());
    const b = current;
    globals().__tolmDeliver = (batch) => deliverBatch(b, batch);
  }
  return current;
}

// Tests replace the bridge with one over their own transport.
export function setBridge(b: Bridge | null): void {
  current = b;
}

// Forwarded unchanged: the declared type is what checks the call.
export const invoke: Invoker["invoke"] = (cmd: CommandName, args?: object) => bridge().invoke(cmd as never, args as never);
