// Every event a window hears or sends: name → payload, as `Commands` is for calls. A listener and
// an emitter name the event through this map, so a misspelt name or a wrong payload fails the
// type check.
//
// Payloads cross the shell as JSON, from native code or from another window's page. Those the
// page checks with a reader of its own (transcript lines, answer parts, set-up progress) are
// `unknown` here: the reader is the type. The rest are still checked where a wrong value would do
// harm, since the type only binds this page's own senders.

import type { ScreenRegion } from "./commands";
import type { ProgressMessage } from "./updater";

// One delivery: the event, its payload and the window it was sent to (null: all of them).
export interface TolmEvent<T = unknown> {
  event: string;
  payload: T;
  target: string | null;
}

export type Handler<T = unknown> = (e: TolmEvent<T>) => void;
export type Unlisten = () => void;

// The control window's status as the overlay shows it (the shell keeps the last one).
export interface OverlayStatus {
  listening: boolean;
  micOpen: boolean;
  pttDown: boolean;
  mode: string;
  snaps: number;
}

// What a solve tells the overlay when its board starts and ends, as an answer's start and end.
export interface CompareStarted {
  backend: string;
  provider: string;
  model: string;
  question: string;
}

// The events the shell sends, each declared natively beside the code that sends it (a test holds
// this map to that table: names and payloads). A page never sends them.
export interface ShellEvents {
  transcript: unknown;
  "speech-activity": unknown;
  error: unknown;
  ptt: boolean;
  hotkey: string;
  "click-through": boolean;
  "screenshot-dialog": boolean;
  "setup-progress": unknown;
  "ollama-ready": null;
  "window-moved": { x: number; y: number };
  "window-resized": { width: number; height: number };
  "assist-started": unknown;
  "assist-mode": string;
  "assist-token": string;
  "assist-done": unknown;
  "assist-error": string;
  "overlay-state": OverlayStatus;
  "overlay-ask": string;
}

// The events one window's page sends to every window.
export interface PageEvents {
  "overlay-clear": null;
  "overlay-opacity": number;
  "crawl-wpm": number;
  "mic-toggle": null;
  "solve-retry": string;
  "solve-active": boolean;
  "answer-seed": string;
  "compare-started": CompareStarted;
  "compare-refresh": string;
  "compare-done": CompareStarted & { latency_ms: number };
  "region-selected": ScreenRegion;
}

export interface Events extends ShellEvents, PageEvents {}

// The updater's progress channels are events of the page's own naming, one per download.
export type ProgressEvent = `updater-progress-${number}`;
export type EventName = keyof Events | ProgressEvent;
export type PayloadOf<K extends EventName> = K extends keyof Events ? Events[K] : ProgressMessage;
// An event without a payload is sent without one.
export type PayloadArgs<K extends EventName> = PayloadOf<K> extends null ? [] : [payload: PayloadOf<K>];

// The shell hands a page only what is sent to its window or to all of them.
export interface Listens {
  // Every delivery of the event.
  listen<K extends EventName>(event: K, handler: Handler<PayloadOf<K>>): Promise<Unlisten>;
  // Deliveries sent to this window or to all of them (a page that is handed another window's
  // event leaves it).
  listenOwn<K extends EventName>(event: K, handler: Handler<PayloadOf<K>>): Promise<Unlisten>;
}

export interface Emits {
  // Sent to every window, this one included. Only the pages' own events: each event has one
  // producer.
  emit<K extends keyof PageEvents>(event: K, ...payload: PayloadArgs<K>): Promise<void>;
}

// A window's handlers by event, each given the payload.
export type EventHandlers = { [K in keyof Events]?: (payload: Events[K]) => void };

// Hears every event of the table through `listen` (`listen` or `listenOwn` of a bridge), in the
// table's order; gives the removals.
export function listenAll(listen: Listens["listen"], on: EventHandlers): Promise<Unlisten>[] {
  return (Object.keys(on) as (keyof Events)[]).map((event) => {
    const handle = on[event] as (payload: unknown) => void;
    return listen(event, (e) => handle(e.payload));
  });
}
