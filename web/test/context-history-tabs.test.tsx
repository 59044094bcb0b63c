// @vitest-environment happy-dom
import { act } from "preact/test-utils";
import { describe, expect, it } from "vitest";
import type { Reply } from "./support/fakeBridge";
import { $, $$, click, mount, root, settle, text, type } from "./support/mainWindow";

const ANSWERS = [
  { id: 12, session_id: 7, question: "Why this team?", answer: "Because of the ledger work.", provider: "groq", model: "llama-3.3", created_at: "2026-12-14 21:07:10" },
  { id: 11, session_id: 7, question: "Tell me about yourself", answer: "I build settlement systems.", provider: "ollama", model: "qwen3", created_at: "2026-12-14 21:05:33" },
];
const SESSIONS = [
  { id: 7, started_at: "2026-12-14 20:58:01", ended_at: null, answers: 2, lines: 31, duration_ms: 150_000 },
  { id: 6, started_at: "2026-12-13 09:00:00", ended_at: "2026-12-13 09:30:00", answers: 0, lines: 0, duration_ms: 0 },
];

const card = (kind: string) => $(`[data-card='${kind}']`)!;
const inCard = <T extends Element = HTMLButtonElement>(kind: string, sel: string) => card(kind).querySelector(sel) as T;
const counts = () => $$("[data-count]").map((c) => c.textContent);

async function openContext(over: Record<string, Reply> = {}) {
  const f = await mount({ context_get: () => ({ resume: 12345, prep: 2048 }), context_clear: () => null, ...over });
  await click("[data-tab='context']");
  return f;
}

async function openHistory(over: Record<string, Reply> = {}) {
  const f = await mount({
    history_get: () => ANSWERS,
    sessions_get: () => SESSIONS,
    session_answers: ({ id }) => (id === 7 ? [...ANSWERS].reverse() : []),
    history_delete: () => null,
    data_wipe: () => null,
    context_get: () => ({ resume: 500, notes: 20, prep: 900 }),
    ...over,
  });
  await click("[data-tab='history']");
  return f;
}

describe("the Context tab", () => {
  it("shows the start-up counts with digit grouping, 'not set' for the rest, and the generated pack's card", async () => {
    await openContext();
    expect(text(".panel-h")).toBe("Context");
    expect($$(".ctx-card:not([data-card='prep']) .ctx-title").map((t) => t.textContent)).toEqual([
      "Your numbers (scale & impact)",
      "Resume",
      "Job description",
      "Study notes / Q&A",
    ]);
    expect(counts()).toEqual(["not set", "12,345 chars loaded", "not set", "not set"]);
    expect(card("prep").textContent).toBe("Prep pack (generated)2,048 chars loadedClear");
    expect(text("[data-action='prep-pack']")).toBe("↻ Rebuild prep pack");
    expect(text(".prep-card .pill--local")).toBe("✓ prep pack loaded");
    expect(inCard("metrics", "textarea").getAttribute("rows")).toBe("4");
    expect(inCard("resume", "textarea").getAttribute("rows")).toBe("2");
    expect(inCard<HTMLTextAreaElement>("jd", "textarea").placeholder).toBe("Or paste the job description text here");
    expect(inCard<HTMLTextAreaElement>("jd", "textarea").getAttribute("aria-label")).toBe("Paste Job description text");
  });

  it("Load file and Use text wait for more than blanks; a failed load keeps both fields, a good one empties them", async () => {
    let fail = true;
    const f = await openContext({
      context_set: () => {
        if (fail) throw "could not read '/home/ada/jd.pdf': No such file or directory";
        return 1234;
      },
    });
    const path = inCard<HTMLInputElement>("jd", "input");
    const paste = inCard<HTMLTextAreaElement>("jd", "textarea");
    await type(path, "   ");
    await type(paste, " \n ");
    expect(inCard("jd", "[data-action='load-file']").disabled).toBe(true);
    expect(inCard("jd", "[data-action='use-text']").disabled).toBe(true);
    await type(path, "/home/ada/jd.pdf");
    await type(paste, "Senior engineer, payments");
    await click(inCard("jd", "[data-action='load-file']"));
    expect(text("[data-context-error]")).toBe("could not read '/home/ada/jd.pdf': No such file or directory");
    expect([inCard<HTMLInputElement>("jd", "input").value, inCard<HTMLTextAreaElement>("jd", "textarea").value]).toEqual([
      "/home/ada/jd.pdf",
      "Senior engineer, payments",
    ]);
    fail = false;
    await click(inCard("jd", "[data-action='use-text']"));
    expect(f.argsOf("context_set").at(-1)).toEqual({ kind: "jd", path: null, text: "Senior engineer, payments" });
    expect($("[data-context-error]")).toBeNull();
    expect(inCard("jd", "[data-count]").textContent).toBe("1,234 chars loaded");
    expect([inCard<HTMLInputElement>("jd", "input").value, inCard<HTMLTextAreaElement>("jd", "textarea").value]).toEqual(["", ""]);
  });

  it("a reader replaced by an update under the running program offers a restart, and only then", async () => {
    const updated = "context error: could not read '/home/ada/cv.pdf': Tolm was updated — restart Tolm";
    let why = updated;
    const f = await openContext({
      context_set: () => {
        throw why;
      },
      "plugin:process|restart": () => null,
    });
    await type(inCard<HTMLInputElement>("resume", "input"), "/home/ada/cv.pdf");
    await click(inCard("resume", "[data-action='load-file']"));
    expect(text("[data-context-error]")).toBe(updated + " Restart");
    await click("[data-context-error] [data-action='restart']");
    expect(f.argsOf("plugin:process|restart")).toEqual([{}]);
    why = "context error: could not read '/home/ada/cv.pdf': not a readable PDF document";
    await click(inCard("resume", "[data-action='load-file']"));
    expect(text("[data-context-error]")).toBe(why);
    expect($("[data-context-error] [data-action='restart']")).toBeNull();
  });

  it("Clear brings back 'not set'; clearing the pack removes its card and the pill", async () => {
    const f = await openContext();
    await click(inCard("resume", "[data-action='clear']"));
    await click(inCard("prep", "[data-action='clear']"));
    expect(f.argsOf("context_clear")).toEqual([{ kind: "resume" }, { kind: "prep" }]);
    expect(counts()).toEqual(["not set", "not set", "not set", "not set"]);
    expect($("[data-card='prep']")).toBeNull();
    expect($(".prep-card .pill--local")).toBeNull();
    expect(text("[data-action='prep-pack']")).toBe("✦ Build prep pack");
  });

  it("the prep button reads Building… and stays disabled until the pack is stored", async () => {
    let answer: (text: string) => void = () => {};
    const f = await openContext({
      context_get: () => ({}),
      assist_generate: () => new Promise((r) => (answer = r)),
      context_set: (args) => String(args.text).length,
    });
    await type($("[aria-label='GitHub username for prep pack']"), "");
    await click("[data-action='prep-pack']");
    const button = $<HTMLButtonElement>("[data-action='prep-pack']")!;
    expect([button.textContent, button.disabled]).toEqual(["Building…", true]);
    expect(text("[data-prep-status]")).toBe("Building prep pack — best-quality generation, this can take a moment…");
    // The pack streams into the Session tab's pane like any answer.
    act(() => {
      f.bridge.deliver("assist-token", "FACTS — name: Ada", "main");
      f.bridge.deliver("assist-done", { latency_ms: 900, backend: "local", provider: "ollama", model: "qwen3", question: "" }, "main");
      answer("FACTS — name: Ada");
    });
    await settle();
    expect(f.cmds()).not.toContain("github_fetch");
    expect([button.textContent, button.disabled]).toEqual(["↻ Rebuild prep pack", false]);
    expect(text("[data-prep-status]")).toBe(
      "Ready for interview — prep pack loaded (17 chars). Answers now stay consistent with your projects.",
    );
  });
});

describe("the History tab", () => {
  it("says a repaired history above the lists, with what was lost, and no more after a wipe", async () => {
    const f = await openHistory({
      store_repair_get: () => ({ kept: "/d/tavik.db.bad-1", sessions: 2, lines: 29, answers: 2, lines_lost: 2, answers_lost: 0, sessions_rebuilt: 0, pages_read: true }),
    });
    expect(text("[data-store-repair]")).toBe(
      "Your history file was damaged. 2 sessions, 29 transcript lines and 2 answers were carried over to a new one; 2 transcript lines could not be read. The damaged file was kept as /d/tavik.db.bad-1.",
    );
    expect($(".history > [data-store-repair] + details")).not.toBeNull();
    await click("[data-action='wipe']");
    await click("[data-action='confirm-yes']");
    expect(f.cmds()).toContain("data_wipe");
    expect($("[data-store-repair]")).toBeNull();
  });

  it("lists sessions and answers with their lines, filters by a session and shows all again", async () => {
    const f = await openHistory();
    expect(f.cmds().filter((c) => c === "history_get" || c === "sessions_get")).toEqual(["history_get", "sessions_get"]);
    expect($$(".sess-row .hist-link").map((b) => b.textContent)).toEqual(["Session #7", "Session #6"]);
    expect($$(".sess-meta").map((m) => m.textContent)).toEqual([
      "2026-12-14 20:58 UTC · live · ~3 min · 31 lines · 2 answers",
      "2026-12-13 09:00 UTC · silent · 0 lines · 0 answers",
    ]);
    expect($$(".hist-meta").map((m) => m.firstChild?.textContent)).toEqual([
      "groq · llama-3.3 · 2026-12-14 21:07 UTC",
      "ollama · qwen3 · 2026-12-14 21:05 UTC",
    ]);
    await click($$(".sess-row .hist-link")[1]);
    expect(text("[data-filter]")).toBe("Showing session #6 only · show all");
    expect(text("[data-empty]")).toBe("No answers were served in this session.");
    expect($("[data-action='wipe']")).not.toBeNull();
    await click($$(".sess-row .hist-link")[0]);
    // Oldest first from the store, newest first on screen.
    expect($$(".hist-q").map((q) => q.textContent)).toEqual(["Why this team?", "Tell me about yourself"]);
    await click("[data-action='show-all']");
    expect($("[data-filter]")).toBeNull();
    expect(f.cmds().filter((c) => c === "history_get")).toHaveLength(2);
  });

  it("deleting one answer removes only that row; a failed delete says so here and in the Session tab", async () => {
    let refuse = false;
    const f = await openHistory({
      history_delete: () => {
        if (refuse) throw "database is locked";
        return null;
      },
    });
    await click($$("[data-answer] [data-action='delete-answer']")[0]);
    expect($$("[data-answer]").map((a) => a.dataset.answer)).toEqual(["11"]);
    expect(f.cmds().filter((c) => c === "history_get")).toHaveLength(1);
    refuse = true;
    await click("[data-answer] [data-action='delete-answer']");
    expect(text("[data-history-error]")).toBe("database is locked");
    expect($$("[data-answer]")).toHaveLength(1);
    await click("[data-tab='session']");
    expect(text("[data-answer-error]")).toMatch(/^database is locked/);
  });

  it("a question shows its stored answer in the Session panes without changing tab", async () => {
    await openHistory();
    await click($$(".hist-q")[1]);
    expect(text(".panel-h")).toBe("History");
    await click("[data-tab='session']");
    expect($<HTMLTextAreaElement>("#q")!.value).toBe("Tell me about yourself");
    expect(text(".answer")).toContain("I build settlement systems.");
  });

  it("after a confirmed wipe the lists are empty and every Context card reads 'not set'", async () => {
    const f = await openHistory();
    await click("[data-tab='context']");
    expect(counts()).toEqual(["not set", "500 chars loaded", "not set", "20 chars loaded"]);
    await type(inCard<HTMLInputElement>("resume", "input"), "/home/ada/cv.pdf");
    await click("[data-tab='history']");
    await click("[data-action='wipe']");
    // Asked in the page, so the window (and the overlay in the same engine process) stays live.
    expect(text("[role='alertdialog'] p")).toBe(
      "Delete ALL stored data — every session, transcript, answer, and loaded resume/JD? This cannot be undone.",
    );
    expect(document.activeElement?.getAttribute("data-action")).toBe("confirm-no");
    expect(f.cmds()).not.toContain("data_wipe");
    await click("[data-action='confirm-yes']");
    expect($("[role='alertdialog']")).toBeNull();
    expect(f.cmds()).toContain("data_wipe");
    expect($$(".sess-row")).toHaveLength(0);
    expect(text("[data-empty]")).toBe("No saved answers yet — they land here as you use Tolm.");
    await click("[data-tab='context']");
    expect(counts()).toEqual(["not set", "not set", "not set", "not set"]);
    expect($("[data-card='prep']")).toBeNull();
    expect(inCard<HTMLInputElement>("resume", "input").value).toBe("");
  });

  it("a deletion answered Cancel, or with Escape, deletes nothing", async () => {
    const f = await openHistory();
    await click("[data-action='wipe']");
    await click("[data-action='confirm-no']");
    await click($$(".sess-row .hist-del")[0]);
    expect(text("[role='alertdialog'] p")).toBe("Delete session #7 (31 transcript lines, 2 answers)? This cannot be undone.");
    act(() => {
      $("[data-action='confirm-no']")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    await settle();
    expect($("[role='alertdialog']")).toBeNull();
    expect(f.cmds().filter((c) => c === "data_wipe" || c === "session_delete")).toEqual([]);
    expect($$(".sess-row")).toHaveLength(2);
  });

  it("Delete all data while an answer streams: its stop and last words, sent meanwhile, show nowhere", async () => {
    let end: ((v: unknown) => void) | null = null;
    const f = await openHistory({
      assist_generate: () => new Promise((resolve) => (end = resolve)),
      // The program ends a stopped answer with a note and its end event, then the request's
      // reply; a stop with no answer running sends nothing.
      assist_cancel: () => {
        if (!end) return null;
        setTimeout(() => {
          f.bridge.deliver("assist-token", "\n\n*(stopped)*", null);
          f.bridge.deliver("assist-done", { latency_ms: 4321 }, null);
          end?.("");
          end = null;
        }, 0);
        return null;
      },
    });
    await click("[data-tab='session']");
    await type($("#q"), "Why this team?");
    await click("[data-action='generate']");
    act(() => {
      f.bridge.deliver("assist-started", { backend: "cloud", provider: "groq", model: "llama", question: "Why this team?" }, null);
      f.bridge.deliver("assist-token", "Because of the ledger", null);
    });
    // The pane draws what came once a frame.
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(text(".answer")).toContain("Because of the ledger");
    await click("[data-tab='history']");
    await click("[data-action='wipe']");
    // Tokens keep coming while the question is open.
    act(() => f.bridge.deliver("assist-token", " work.", null));
    await click("[data-action='confirm-yes']");
    await act(() => new Promise((r) => setTimeout(r, 20)));
    await settle();
    // The answer was stopped before the data went, and the overlay was told to clear after that.
    const order = f.cmds().filter((c) => c === "assist_cancel" || c === "data_wipe");
    expect(order.slice(0, 2)).toEqual(["assist_cancel", "data_wipe"]);
    expect(f.emits("overlay-clear")).toHaveLength(1);
    await click("[data-tab='session']");
    expect($(".answer")).toBeNull();
    expect(root.textContent).not.toMatch(/stopped|Answered in|ledger/);
  });
});
