// The Context and History tabs of the built page in Chromium over the fake hub: real typing, the
// page's own confirmation boxes, and the answer events of a prep pack streamed to the window.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { openWindows } from "./windows.mjs";

let main;

const PROJECTS = "ledger-sync (Go): nightly reconciliation of trade files";
const PACK = "FACTS — name: Ada Quill\nLIKELY — Q: Why payments? A: I like exact money.";
const ANSWERS = [
  { id: 12, session_id: 7, question: "Why this team?", answer: "The ledger work.", provider: "groq", model: "llama-x", created_at: "2026-12-14 21:07:10" },
  { id: 11, session_id: 7, question: "Tell me about yourself", answer: "I build settlement systems.", provider: "groq", model: "llama-x", created_at: "2026-12-14 21:05:33" },
  { id: 10, session_id: null, question: "What is a mutex?", answer: "A lock.", provider: "ollama", model: "qwen3", created_at: "2026-12-13 08:00:00" },
];
const SESSIONS = [{ id: 7, started_at: "2026-12-14 20:58:01", ended_at: "2026-12-14 21:20:00", answers: 2, lines: 31, duration_ms: 20_000 }];

function replies() {
  const store = { answers: [...ANSWERS], sessions: [...SESSIONS], counts: { jd: 800 } };
  hub
    .reset()
    .on("assist_cancel", null)
    .on("context_get", () => store.counts)
    .on("plugin:dialog|open", "/home/ada/cv.pdf")
    .on("context_set", ({ kind, path, text }) => {
      if (path?.endsWith(".odt")) throw "unsupported file type '.odt' — use .txt, .md, .pdf or .docx";
      store.counts[kind] = path ? 12345 : text.length;
      return store.counts[kind];
    })
    .on("context_clear", ({ kind }) => delete store.counts[kind] && null)
    .on("github_fetch", PROJECTS)
    // The program streams the pack to the asking window, then answers the call with the whole text.
    .on("assist_generate", async (_args, label) => {
      await hub.emit("assist-started", { backend: "local", provider: "ollama", model: "qwen3", question: "" }, label);
      await hub.emit("assist-token", `  ${PACK}\n`, label);
      await hub.emit("assist-done", { latency_ms: 2400, backend: "local", provider: "ollama", model: "qwen3", question: "" }, label);
      return `  ${PACK}\n`;
    })
    .on("history_get", () => store.answers)
    .on("sessions_get", () => store.sessions)
    .on("session_answers", ({ id }) => store.answers.filter((a) => a.session_id === id).reverse())
    .on("history_delete", ({ id }) => {
      store.answers = store.answers.filter((a) => a.id !== id);
      return null;
    })
    .on("session_delete", ({ id }) => {
      store.sessions = store.sessions.filter((s) => s.id !== id);
      store.answers = store.answers.filter((a) => a.session_id !== id);
      return null;
    })
    .on("data_export", "/home/ada/Downloads/tavik-export-2026-12-14-212000.json")
    .on("data_wipe", () => {
      Object.assign(store, { answers: [], sessions: [], counts: {} });
      return null;
    });
}

const { hub } = openWindows(["main"], {
  prepare: () => replies(),
  opened: (pages) => ({ main } = pages),
});

beforeEach(async () => {
  replies();
  await main.evaluate(() => localStorage.setItem("tavik.prefs", JSON.stringify({ mode: "cloud" })));
  await main.reload();
  await main.waitForSelector("[data-tab='context']");
  hub.calls.length = 0;
});

const argsOf = (cmd) => hub.callsOf(cmd).map((c) => c.args);
const card = (kind) => `[data-card='${kind}']`;
const counts = () => main.$$eval("[data-count]", (c) => c.map((e) => e.textContent));

// Answers the next question the page asks in its own box; gives what it asked.
async function answerConfirm(yes) {
  await main.waitForSelector("[role='alertdialog']");
  const asked = await main.textContent("#confirm-text");
  await main.click(`[role='alertdialog'] [data-action='${yes ? "confirm-yes" : "confirm-no"}']`);
  await main.waitForSelector("[role='alertdialog']", { state: "detached" });
  return asked;
}

describe("the Context tab", () => {
  it("Browse loads the picked file, a refused path stays typed, and the prep pack is built with the projects", async () => {
    await main.click("[data-tab='context']");
    await main.waitForSelector(`${card("jd")} [data-count]`);
    assert.deepEqual(await counts(), ["not set", "not set", "800 chars loaded", "not set"]);

    await main.click(`${card("resume")} [data-action='browse']`);
    await main.waitForFunction(() => document.querySelector("[data-card='resume'] [data-count]")?.textContent !== "not set");
    assert.equal(await main.textContent(`${card("resume")} [data-count]`), "12,345 chars loaded");
    assert.deepEqual(argsOf("plugin:dialog|open"), [{ multiple: false, filters: [{ name: "Documents", extensions: ["pdf", "docx", "txt", "md"] }] }]);
    assert.deepEqual(argsOf("context_set"), [{ kind: "resume", path: "/home/ada/cv.pdf", text: null }]);

    // Clicking the card's title puts the caret in its path field.
    await main.click(`${card("notes")} .ctx-title`);
    await main.keyboard.type("/home/ada/notes.odt");
    await main.click(`${card("notes")} [data-action='load-file']`);
    await main.waitForSelector("[data-context-error]");
    assert.equal(await main.textContent("[data-context-error]"), "unsupported file type '.odt' — use .txt, .md, .pdf or .docx");
    assert.equal(await main.inputValue(`${card("notes")} input`), "/home/ada/notes.odt");

    await main.fill("[aria-label='GitHub username for prep pack']", " ada ");
    await main.click("[data-action='prep-pack']");
    await main.waitForSelector(`${card("prep")}`);
    assert.deepEqual(argsOf("github_fetch"), [{ user: "ada" }]);
    const request = argsOf("assist_generate")[0].args;
    assert.equal(request.silent, true);
    assert.equal(request.preferDeep, true);
    assert.match(request.question, new RegExp(`\\n<<<\\n${PROJECTS.replace(/[()]/g, "\\$&")}\\n>>>\\n`));
    assert.deepEqual(argsOf("context_set").at(-1), { kind: "prep", path: null, text: PACK });
    assert.equal(
      await main.textContent("[data-prep-status]"),
      `Ready for interview — prep pack loaded (${PACK.length} chars). Answers now stay consistent with your projects.`,
    );
    assert.equal(await main.textContent("[data-action='prep-pack']"), "↻ Rebuild prep pack");
    assert.deepEqual(hub.callsOf("plugin:event|emit").filter((c) => c.args.event === "answer-seed"), []);

    // The pack streamed through the Session tab's pane and is still shown there.
    await main.click("[data-tab='session']");
    assert.match(await main.textContent(".answer"), /FACTS — name: Ada Quill/);
    assert.deepEqual(hub.errors, []);
  });
});

describe("the History tab", () => {
  it("deletes one answer and, once confirmed, a session; a declined box sends nothing", async () => {
    await main.click("[data-tab='history']");
    await main.waitForSelector("[data-answer='10']");
    assert.equal(await main.textContent(".sess-meta"), "2026-12-14 20:58 UTC · ~1 min · 31 lines · 2 answers");

    await main.click("[data-answer='12'] [data-action='delete-answer']");
    await main.waitForSelector("[data-answer='12']", { state: "detached" });
    assert.deepEqual(await main.$$eval("[data-answer]", (a) => a.map((e) => e.dataset.answer)), ["11", "10"]);
    assert.equal(hub.callsOf("history_get").length, 1);

    const declined = answerConfirm(false);
    await main.click("[data-action='delete-session']");
    assert.equal(await declined, "Delete session #7 (31 transcript lines, 2 answers)? This cannot be undone.");
    const accepted = answerConfirm(true);
    await main.click("[data-action='delete-session']");
    await accepted;
    await main.waitForSelector(".sess-row", { state: "detached" });
    assert.deepEqual(argsOf("session_delete"), [{ id: 7 }]);
    assert.deepEqual(await main.$$eval("[data-answer]", (a) => a.map((e) => e.dataset.answer)), ["10"]);

    await main.click("[data-action='export']");
    await main.waitForSelector("[data-export-status]");
    assert.equal(await main.textContent("[data-export-status]"), "Exported to /home/ada/Downloads/tavik-export-2026-12-14-212000.json");
  });

  it("a question or answer of one unbroken run of letters widens nothing: its delete stays in view", async () => {
    hub.on("history_get", () => [
      { ...ANSWERS[0], id: 20, question: "Why".repeat(200), answer: "x".repeat(900) },
      ...ANSWERS,
    ]);
    await main.click("[data-tab='history']");
    await main.waitForSelector("[data-answer='20']");
    const wide = await main.evaluate(() =>
      [...document.querySelectorAll("*")]
        .filter((e) => e.scrollWidth > e.clientWidth + 1 && ["auto", "scroll"].includes(getComputedStyle(e).overflowX))
        .map((e) => e.className || e.tagName),
    );
    assert.deepEqual(wide, []);
    assert.ok(await main.evaluate(() => document.scrollingElement.scrollWidth <= innerWidth));
    const del = await main.$eval("[data-answer='20'] [data-action='delete-answer']", (b) => b.getBoundingClientRect().right);
    assert.ok(del <= (await main.evaluate(() => innerWidth)), `delete ends at ${del}`);
  });

  it("after a confirmed wipe the lists are empty and every Context card reads 'not set'", async () => {
    await main.click("[data-tab='context']");
    await main.waitForSelector(`${card("jd")} [data-action='clear']`);
    await main.fill(`${card("resume")} textarea`, "Ada Quill — payments engineer");
    await main.click(`${card("resume")} [data-action='use-text']`);
    await main.waitForSelector(`${card("resume")} [data-action='clear']`);

    await main.click("[data-tab='history']");
    await main.waitForSelector("[data-answer='10']");
    const asked = answerConfirm(true);
    await main.click("[data-action='wipe']");
    assert.match(await asked, /^Delete ALL stored data/);
    await main.waitForSelector("[data-empty]");
    assert.equal(await main.textContent("[data-empty]"), "No saved answers yet — they land here as you use Tolm.");
    assert.equal(await main.$(".sess-row"), null);

    await main.click("[data-tab='context']");
    await main.waitForSelector(`${card("jd")} [data-count]`);
    assert.deepEqual(await counts(), ["not set", "not set", "not set", "not set"]);
    assert.deepEqual(hub.errors, []);
  });
});
