// The update flow as the page drives it over the updater plug-in; the bridge is injected so the
// phases can be followed without a shell.
import type { Invoker, UpdateHandle } from "./commands";

export type UpdateState =
  | { phase: "idle" }
  | { phase: "checking" }
  | { phase: "uptodate" }
  | { phase: "available"; version: string; notes: string }
  | { phase: "downloading"; pct: number | null }
  | { phase: "ready" }
  | { phase: "cancelled" }
  | { phase: "managed" }
  | { phase: "unable"; reason: string }
  | { phase: "error"; message: string };

export type { UpdateHandle } from "./commands";

export type ProgressMessage =
  | { event: "Started"; data?: { contentLength?: number | null } | null }
  | { event: "Progress"; data?: { chunkLength?: number | null } | null }
  | { event: "Finished"; data?: unknown };

export interface ProgressChannel {
  id: unknown; // goes into the call's arguments
  close(): void; // no message reaches the handler afterwards
}

export interface UpdaterPort extends Invoker {
  // Opens a progress channel for one download.
  channel(onMessage: (m: ProgressMessage) => void): ProgressChannel;
}

// A byte count from a message; anything else (missing, null, not a number) counts as none.
function byteCount(n: unknown): number {
  return typeof n === "number" && Number.isFinite(n) && n > 0 ? n : 0;
}

function failureText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export class Updater {
  state: UpdateState = { phase: "idle" };
  private handle: UpdateHandle | null = null;
  private cancelled = false;

  constructor(
    private readonly port: UpdaterPort,
    private readonly onChange: (s: UpdateState) => void = () => {},
  ) {}

  private set(s: UpdateState): void {
    this.state = s;
    this.onChange(s);
  }

  get busy(): boolean {
    return this.state.phase === "checking" || this.state.phase === "downloading";
  }

  async checkForUpdate(silent: boolean): Promise<void> {
    if (this.busy) return;
    this.set({ phase: "checking" });
    try {
      const found = await this.port.invoke("plugin:updater|check", {});
      if (!found || "managed" in found || "cannotUpdate" in found) {
        this.handle = null;
        // A copy that the system's packages bring, or that cannot update itself, says so, silent
        // check or not.
        if (found && "managed" in found) this.set({ phase: "managed" });
        else if (found && "cannotUpdate" in found) this.set({ phase: "unable", reason: String(found.cannotUpdate) });
        else this.set(silent ? { phase: "idle" } : { phase: "uptodate" });
        return;
      }
      this.handle = found;
      this.set({ phase: "available", version: String(found.version ?? ""), notes: found.body ?? "" });
    } catch (e) {
      this.set(silent ? { phase: "idle" } : { phase: "error", message: failureText(e) });
    }
  }

  async installUpdate(): Promise<void> {
    const handle = this.handle;
    if (!handle || this.state.phase === "downloading") return;
    this.cancelled = false;
    this.set({ phase: "downloading", pct: null });
    let total = 0;
    let received = 0;
    const onEvent = (m: ProgressMessage) => {
      if (m.event === "Started") {
        total = byteCount(m.data?.contentLength);
        this.set({ phase: "downloading", pct: total ? 0 : null });
      } else if (m.event === "Progress") {
        received += byteCount(m.data?.chunkLength);
        this.set({ phase: "downloading", pct: total ? Math.min(100, Math.round((received / total) * 100)) : null });
      } else if (m.event === "Finished") {
        this.set({ phase: "downloading", pct: 100 });
      }
    };
    // Closed however the call ends, so a late message cannot move the phase back.
    const channel = this.port.channel(onEvent);
    try {
      await this.port.invoke("plugin:updater|download_and_install", { rid: handle.rid, onEvent: channel.id });
      channel.close();
      this.set({ phase: "ready" });
    } catch (e) {
      channel.close();
      if (this.cancelled) {
        this.handle = null;
        this.set({ phase: "cancelled" });
      } else {
        this.set({ phase: "error", message: failureText(e) });
      }
    }
  }

  // Ends a running download: the shell forgets the update (its resource is closed), and the
  // install call fails as cancelled. A later install needs a new check.
  async cancelUpdate(): Promise<void> {
    const handle = this.handle;
    if (!handle || this.state.phase !== "downloading" || this.cancelled) return;
    this.cancelled = true;
    try {
      await this.port.invoke("plugin:resources|close", { rid: handle.rid });
    } catch {
      // Nothing was cancelled: the download goes on and ends as it would have.
      this.cancelled = false;
    }
  }

  restart(): Promise<unknown> {
    return this.port.invoke("plugin:process|restart", {});
  }
}

export function updateStatusText(s: UpdateState): string {
  switch (s.phase) {
    case "idle":
    case "checking":
      return "";
    case "uptodate":
      return "You're on the latest version.";
    case "available":
      return `Update available: v${s.version}.`;
    case "downloading":
      return s.pct === null ? "Downloading update…" : `Downloading update… ${s.pct}%`;
    case "ready":
      return "Update installed.";
    case "cancelled":
      return "Update cancelled.";
    case "managed":
      return "Updates come with the system's packages.";
    case "unable":
      return "This copy cannot update itself: " + s.reason;
    case "error":
      return "Update failed: " + s.message;
  }
}
