import { describe, expect, it } from "vitest";
import {
  answerMeta,
  asAnswerRows,
  asSessionRows,
  HistoryModel,
  repairNotice,
  sessionMeta,
  WIPE_PROMPT,
  type SessionRow,
} from "../src/main/history";
import { defaultPrefs } from "../src/frame/prefs";
import { createMainModels } from "../src/main/models";
import { fakeBridge, flush, type Reply } from "./support/fakeBridge";

const row = (id: number, session_id: number | null = 1) => ({
  id,
  session_id,
  question: `Q${id}?`,
  answer: `A${id}.`,
  provider: "groq",
  model: "llama-3.3",
  created_at: "2026-12-14 21:05:33",
});

const SESSION: SessionRow = { id: 7, started_at: "2026-12-14 20:58:01", ended_at: "2026-12-14 21:10:00", answers: 2, lines: 31, duration_ms: 150_000 };

// The History tab's model over a recording bridge; every confirmation answers `yes`.
function harness(replies: Record<string, Reply> = {}, yes = true) {
  const f = fakeBridge({
    history_get: () => [row(3), row(2), row(1, null)],
    sessions_get: () => [SESSION],
    session_answers: () => [row(1), row(2)],
    history_delete: () => null,
    session_delete: () => null,
    data_export: () => "/home/ada/Downloads/tavik-export-2026-12-14-210533.json",
    data_wipe: () => null,
    ...replies,
  });
  const asked: string[] = [];
  const shown: string[] = [];
  let wiped = 0;
  const model = new HistoryModel({
    bridge: f.bridge,
    confirm: async (text) => {
      asked.push(text);
      return yes;
    },
    showError: (text) => shown.push(text),
    onWiped: () => wiped++,
  });
  const ids = () => model.state.answers?.map((a) => a.id);
  return { ...f, model, asked, shown, wiped: () => wiped, ids };
}

const fail = (text: string) => () => {
  throw text;
};

describe("history lines", () => {
  it.each([
    [{}, "2026-12-14 20:58 UTC · ~3 min · 31 lines · 2 answers"],
    [{ duration_ms: 20_000 }, "2026-12-14 20:58 UTC · ~1 min · 31 lines · 2 answers"],
    [{ duration_ms: 90_000 }, "2026-12-14 20:58 UTC · ~2 min · 31 lines · 2 answers"],
    [{ duration_ms: 0 }, "2026-12-14 20:58 UTC · silent · 31 lines · 2 answers"],
    [{ ended_at: null, lines: 0, answers: 0 }, "2026-12-14 20:58 UTC · live · ~3 min · 0 lines · 0 answers"],
  ])("session %o reads %s", (over, text) => {
    expect(sessionMeta({ ...SESSION, ...over })).toBe(text);
  });

  it("an answer's line is provider, model and the minute in UTC; odd rows are read safely", () => {
    expect(answerMeta(row(1))).toBe("groq · llama-3.3 · 2026-12-14 21:05 UTC");
    expect(asAnswerRows([{ id: 4, session_id: "x" }, null, 5])).toEqual([
      { id: 4, session_id: null, question: "", answer: "", provider: "", model: "", created_at: "" },
    ]);
    expect(asSessionRows({ not: "a list" })).toEqual([]);
    expect(asSessionRows([{ id: 1, ended_at: null }])[0]).toMatchObject({ ended_at: null, duration_ms: 0 });
  });
});

const REPAIR = {
  kept: "/d/tavik.db.bad-20250102-030405",
  sessions: 2,
  lines: 2_990,
  answers: 30,
  lines_lost: 10,
  answers_lost: 0,
  sessions_rebuilt: 1,
  pages_read: true,
};

describe("a repaired history", () => {
  it.each([
    [
      "lines lost",
      {},
      "Your history file was damaged. 3 sessions, 2,990 transcript lines and 30 answers were carried over to a new one; 10 transcript lines could not be read. The damaged file was kept as /d/tavik.db.bad-20250102-030405.",
    ],
    [
      "one line and one answer lost",
      { lines_lost: 1, answers_lost: 1, sessions: 1, sessions_rebuilt: 0, lines: 1, answers: 1 },
      "Your history file was damaged. 1 session, 1 transcript line and 1 answer were carried over to a new one; 1 transcript line and 1 answer could not be read. The damaged file was kept as /d/tavik.db.bad-20250102-030405.",
    ],
    [
      "nothing lost",
      { lines_lost: 0 },
      "Your history file was damaged. 3 sessions, 2,990 transcript lines and 30 answers were carried over to a new one; nothing is known to be lost. The damaged file was kept as /d/tavik.db.bad-20250102-030405.",
    ],
    [
      "damaged pages not searched",
      { lines_lost: 0, pages_read: false },
      "Your history file was damaged. 3 sessions, 2,990 transcript lines and 30 answers were carried over to a new one; some may be lost, as damaged pages could not be searched. The damaged file was kept as /d/tavik.db.bad-20250102-030405.",
    ],
    [
      "a file that did not open",
      { sessions: 0, sessions_rebuilt: 0, lines: 0, answers: 0, lines_lost: 0 },
      "Your history file was damaged and nothing in it could be read; a new history began. The damaged file was kept as /d/tavik.db.bad-20250102-030405.",
    ],
  ])("%s is said with its counts", (_n, over, text) => {
    expect(repairNotice({ ...REPAIR, ...over })).toBe(text);
  });

  it("a load hears of the repair after the lists (a read may repair the file), keeps it until a wipe, and a failed or empty answer says none", async () => {
    const h = harness({ store_repair_get: () => REPAIR });
    await h.model.load();
    expect(h.cmds()).toEqual(["history_get", "sessions_get", "store_repair_get"]);
    expect(h.model.state.repair).toEqual(REPAIR);
    await h.model.wipe();
    expect(h.model.state.repair).toBeNull();
    h.replies.store_repair_get = () => null;
    await h.model.load();
    expect(h.model.state.repair).toBeNull();
    const failing = harness({ store_repair_get: fail("Command store_repair_get not found") });
    await failing.model.load();
    expect(failing.model.state).toMatchObject({ repair: null, sessions: [SESSION] });
    expect(failing.shown).toEqual([]);
  });
});

describe("the History tab's actions", () => {
  it("a load asks for answers then sessions and clears the filter; a failed list shows empty", async () => {
    const h = harness({ sessions_get: fail("database is locked") });
    await h.model.filterBy(7);
    expect(h.model.state.filter).toBe(7);
    await h.model.load();
    expect(h.cmds()).toEqual(["session_answers", "history_get", "sessions_get", "store_repair_get"]);
    expect(h.model.state).toMatchObject({ filter: null, sessions: [] });
    expect(h.ids()).toEqual([3, 2, 1]);
    expect(h.shown).toEqual([]);
  });

  it("filtering shows the session's answers newest first; one without answers shows none", async () => {
    const h = harness();
    await h.model.filterBy(7);
    expect(h.argsOf("session_answers")).toEqual([{ id: 7 }]);
    expect(h.ids()).toEqual([2, 1]);
    h.replies.session_answers = () => [];
    await h.model.filterBy(8);
    expect(h.model.state).toMatchObject({ answers: [], filter: 8 });
  });

  it("deleting one answer removes only that row, without a reload", async () => {
    const h = harness();
    await h.model.load();
    h.calls.length = 0;
    await h.model.deleteAnswer(2);
    expect(h.cmds()).toEqual(["history_delete"]);
    expect(h.argsOf("history_delete")).toEqual([{ id: 2 }]);
    expect(h.ids()).toEqual([3, 1]);
  });

  it("deleting a session asks first, then reloads both lists; a declined question sends nothing", async () => {
    const h = harness();
    await h.model.deleteSession(SESSION);
    expect(h.asked).toEqual(["Delete session #7 (31 transcript lines, 2 answers)? This cannot be undone."]);
    expect(h.cmds()).toEqual(["session_delete", "history_get", "sessions_get", "store_repair_get"]);
    const no = harness({}, false);
    await no.model.deleteSession(SESSION);
    await no.model.wipe();
    expect(no.asked).toEqual([expect.stringMatching(/^Delete session #7/), WIPE_PROMPT]);
    expect(no.cmds()).toEqual([]);
  });

  it("export reports the written file, or the failure, in the export status", async () => {
    const h = harness();
    await h.model.exportData();
    expect(h.model.state.exportStatus).toBe("Exported to /home/ada/Downloads/tavik-export-2026-12-14-210533.json");
    h.replies.data_export = fail("persistence is disabled — nothing to export");
    await h.model.exportData();
    expect(h.model.state.exportStatus).toBe("persistence is disabled — nothing to export");
    expect(h.shown).toEqual([]);
  });

  it("a wipe empties both lists, the filter and the export line and tells the other views", async () => {
    const h = harness();
    await h.model.exportData();
    await h.model.filterBy(7);
    await h.model.wipe();
    expect(h.asked).toEqual([
      "Delete ALL stored data — every session, transcript, answer, and loaded resume/JD? This cannot be undone.",
    ]);
    expect(h.model.state).toMatchObject({ answers: [], sessions: [], filter: null, exportStatus: "" });
    expect(h.wiped()).toBe(1);
  });

  it.each([
    ["filter", "session_answers", (m: HistoryModel) => m.filterBy(7)],
    ["answer delete", "history_delete", (m: HistoryModel) => m.deleteAnswer(2)],
    ["session delete", "session_delete", (m: HistoryModel) => m.deleteSession(SESSION)],
    ["wipe", "data_wipe", (m: HistoryModel) => m.wipe()],
  ])("a failed %s shows in the History tab and on the answer error line, and changes nothing", async (_n, cmd, act) => {
    const h = harness({ [cmd]: fail("database disk image is malformed") });
    await h.model.load();
    await act(h.model);
    expect(h.model.state).toMatchObject({ error: "database disk image is malformed", filter: null, sessions: [SESSION] });
    expect(h.ids()).toEqual([3, 2, 1]);
    expect(h.shown).toEqual(["database disk image is malformed"]);
    expect(h.wiped()).toBe(0);
    // The next action that works clears the History tab's error line.
    h.replies[cmd] = () => null;
    await h.model.deleteAnswer(3);
    expect(h.model.state.error).toBeNull();
  });
});

describe("a wipe while an answer streams", () => {
  it("stops the answer first, and its stop and last words, sent after, land nowhere", async () => {
    let end: ((v: unknown) => void) | null = null;
    const f = fakeBridge({
      assist_generate: () => new Promise((resolve) => (end = resolve)),
      // The program ends a stopped answer with a note and its end event, then the request's reply.
      assist_cancel: () => {
        if (end) {
          const finish = end;
          end = null;
          setTimeout(() => {
            f.bridge.deliver("assist-token", "\n\n*(stopped)*", null);
            f.bridge.deliver("assist-done", { latency_ms: 4321 }, null);
            finish("");
          }, 0);
        }
        return null;
      },
      data_wipe: () => null,
      context_get: () => ({}),
      mic_open_get: () => false,
      hotkeys_get: () => ({}),
    });
    const m = createMainModels({ bridge: f.bridge, prefs: defaultPrefs, updatePrefs: () => {}, onUpdate: () => {}, confirm: async () => true, now: () => 0 });
    const off = m.live.attach();
    void m.live.pane.requestAnswer({ question: "Why this team?" });
    f.bridge.deliver("assist-started", { backend: "cloud", provider: "groq", model: "m", question: "Why this team?" }, null);
    f.bridge.deliver("assist-token", "Because of the ledger", null);
    await m.history.wipe();
    await new Promise((r) => setTimeout(r, 20));
    await flush();
    expect(m.live.pane.state).toMatchObject({ text: "", status: "idle", latency: null, error: null });
    expect(f.cmds().filter((c) => c === "assist_cancel" || c === "data_wipe").slice(0, 2)).toEqual(["assist_cancel", "data_wipe"]);
    expect(f.emits("overlay-clear")).toHaveLength(1);
    off();
  });
});
