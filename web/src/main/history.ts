// The History tab's state: stored sessions and answers, the session filter, deletes, export and
// wipe. No DOM; the bridge, the confirmation box and the Session tab's error line are injected.
import type { Invoker } from "../frame/commands";
import { Store } from "../frame/store";

export interface AnswerRow {
  id: number;
  session_id: number | null;
  question: string;
  answer: string;
  provider: string;
  model: string;
  created_at: string;
}

export interface SessionRow {
  id: number;
  started_at: string;
  ended_at: string | null;
  answers: number;
  lines: number;
  duration_ms: number;
}

// The last repair of a damaged history file ("store_repair_get"): what came over and what is known
// to be lost.
export interface StoreRepair {
  kept: string;
  sessions: number;
  lines: number;
  answers: number;
  lines_lost: number;
  answers_lost: number;
  sessions_rebuilt: number;
  // False when rows beneath damaged pages were not looked for.
  pages_read: boolean;
}

export interface HistoryState {
  // Null until loaded.
  answers: AnswerRow[] | null;
  sessions: SessionRow[] | null;
  // Said above the sessions until a wipe.
  repair: StoreRepair | null;
  filter: number | null;
  exportStatus: string;
  // The last failed action, shown in the History tab itself.
  error: string | null;
}

export interface HistoryDeps {
  bridge: Invoker;
  confirm: (text: string) => Promise<boolean>;
  // The Session tab's answer error line.
  showError: (text: string) => void;
  // Before a wipe: the answer being written ends, so nothing of it is stored after the wipe or
  // drawn after the views were emptied.
  beforeWipe?: () => Promise<void>;
  // After a wipe: the other views forget what they showed of the deleted data.
  onWiped: () => void;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const int = (v: unknown): number => (typeof v === "number" ? v : 0);
const records = (v: unknown): Record<string, unknown>[] =>
  Array.isArray(v) ? v.filter((r): r is Record<string, unknown> => r !== null && typeof r === "object") : [];

export function asAnswerRows(v: unknown): AnswerRow[] {
  return records(v).map((r) => ({
    id: int(r.id),
    session_id: typeof r.session_id === "number" ? r.session_id : null,
    question: str(r.question),
    answer: str(r.answer),
    provider: str(r.provider),
    model: str(r.model),
    created_at: str(r.created_at),
  }));
}

export function asSessionRows(v: unknown): SessionRow[] {
  return records(v).map((r) => ({
    id: int(r.id),
    started_at: str(r.started_at),
    ended_at: typeof r.ended_at === "string" ? r.ended_at : null,
    answers: int(r.answers),
    lines: int(r.lines),
    duration_ms: int(r.duration_ms),
  }));
}

export function asStoreRepair(v: unknown): StoreRepair | null {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  return {
    kept: str(r.kept),
    sessions: int(r.sessions),
    lines: int(r.lines),
    answers: int(r.answers),
    lines_lost: int(r.lines_lost),
    answers_lost: int(r.answers_lost),
    sessions_rebuilt: int(r.sessions_rebuilt),
    pages_read: r.pages_read !== false,
  };
}

const count = (n: number, one: string, many: string): string => `${n.toLocaleString("en-US")} ${n === 1 ? one : many}`;

function listed(parts: string[]): string {
  return parts.length <= 1 ? parts.join("") : `${parts.slice(0, -1).join(", ")} and ${parts[parts.length - 1]}`;
}

// What the History tab says of a repaired history: what came over, what was lost, where the damaged
// file is.
export function repairNotice(r: StoreRepair): string {
  const kept = `The damaged file was kept as ${r.kept}.`;
  if (r.sessions + r.sessions_rebuilt + r.lines + r.answers === 0)
    return `Your history file was damaged and nothing in it could be read; a new history began. ${kept}`;
  const over = listed([
    count(r.sessions + r.sessions_rebuilt, "session", "sessions"),
    count(r.lines, "transcript line", "transcript lines"),
    count(r.answers, "answer", "answers"),
  ]);
  const lost: string[] = [];
  if (r.lines_lost > 0) lost.push(count(r.lines_lost, "transcript line", "transcript lines"));
  if (r.answers_lost > 0) lost.push(count(r.answers_lost, "answer", "answers"));
  let text = `Your history file was damaged. ${over} were carried over to a new one`;
  if (lost.length > 0) text += `; ${listed(lost)} could not be read`;
  if (!r.pages_read) text += `; ${lost.length > 0 ? "more" : "some"} may be lost, as damaged pages could not be searched`;
  else if (lost.length === 0) text += "; nothing is known to be lost";
  return `${text}. ${kept}`;
}

// "2026-12-14 21:05:33" → "2026-12-14 21:05 UTC".
export function utcMinute(stamp: string): string {
  return `${stamp.slice(0, 16)} UTC`;
}

export function sessionMeta(s: SessionRow): string {
  const live = s.ended_at === null || s.ended_at === "" ? " · live" : "";
  const length = s.duration_ms > 0 ? `~${Math.max(1, Math.round(s.duration_ms / 60_000))} min` : "silent";
  return `${utcMinute(s.started_at)}${live} · ${length} · ${s.lines} lines · ${s.answers} answers`;
}

export function answerMeta(a: AnswerRow): string {
  return `${a.provider} · ${a.model} · ${utcMinute(a.created_at)}`;
}

export function sessionDeletePrompt(s: SessionRow): string {
  return `Delete session #${s.id} (${s.lines} transcript lines, ${s.answers} answers)? This cannot be undone.`;
}

export const WIPE_PROMPT =
  "Delete ALL stored data — every session, transcript, answer, and loaded resume/JD? This cannot be undone.";

export class HistoryModel extends Store<HistoryState> {
  constructor(private readonly deps: HistoryDeps) {
    super({ answers: null, sessions: null, repair: null, filter: null, exportStatus: "", error: null });
  }

  #fail(e: unknown): void {
    const text = String(e);
    this.set({ error: text });
    this.deps.showError(text);
  }

  async load(): Promise<void> {
    this.set({ filter: null });
    let answers: AnswerRow[] = [];
    try {
      answers = asAnswerRows(await this.deps.bridge.invoke("history_get"));
    } catch {
      answers = [];
    }
    this.set({ answers });
    let sessions: SessionRow[] = [];
    try {
      sessions = asSessionRows(await this.deps.bridge.invoke("sessions_get"));
    } catch {
      sessions = [];
    }
    this.set({ sessions });
    // Asked after the reads above, as a read that meets damage repairs the file.
    let repair: StoreRepair | null = null;
    try {
      repair = asStoreRepair(await this.deps.bridge.invoke("store_repair_get"));
    } catch {
      repair = null;
    }
    this.set({ repair });
  }

  async filterBy(id: number): Promise<void> {
    this.set({ error: null });
    try {
      const rows = asAnswerRows(await this.deps.bridge.invoke("session_answers", { id }));
      this.set({ answers: rows.reverse(), filter: id });
    } catch (e) {
      this.#fail(e);
    }
  }

  async deleteSession(s: SessionRow): Promise<void> {
    if (!(await this.deps.confirm(sessionDeletePrompt(s)))) return;
    this.set({ error: null });
    try {
      await this.deps.bridge.invoke("session_delete", { id: s.id });
    } catch (e) {
      this.#fail(e);
      return;
    }
    await this.load();
  }

  async deleteAnswer(id: number): Promise<void> {
    this.set({ error: null });
    try {
      await this.deps.bridge.invoke("history_delete", { id });
    } catch (e) {
      this.#fail(e);
      return;
    }
    this.set({ answers: (this.state.answers ?? []).filter((a) => a.id !== id) });
  }

  async exportData(): Promise<void> {
    try {
      const path = await this.deps.bridge.invoke("data_export");
      this.set({ exportStatus: `Exported to ${str(path)}` });
    } catch (e) {
      this.set({ exportStatus: String(e) });
    }
  }

  async wipe(): Promise<void> {
    if (!(await this.deps.confirm(WIPE_PROMPT))) return;
    this.set({ error: null });
    await this.deps.beforeWipe?.();
    try {
      await this.deps.bridge.invoke("data_wipe");
    } catch (e) {
      this.#fail(e);
      return;
    }
    // The export line names a file of the deleted data.
    this.set({ answers: [], sessions: [], repair: null, filter: null, exportStatus: "" });
    this.deps.onWiped();
  }
}
