// The Session tab of the built page in Chromium, driven by scripted native events over the fake hub.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { openWindows } from "./windows.mjs";

let main;
let overlay;

const PREFS = {
  whisperPath: "/models/ggml-base.en.bin",
  mode: "auto",
  answerMode: "",
  cloudProvider: "groq",
  cloudModel: "llama-x",
  cloudBackups: [
    { provider: "", model: "dropped" },
    { provider: "openai", model: "gpt-y" },
  ],
  persona: "terse",
};

// Every key, in the order the native side reads them; typed in the box and sent by Generate.
const GOLDEN =
  '{"question":"What is a mutex?","delivered":true,"mode":"auto","answerMode":null,' +
  '"localBaseUrl":"http://localhost:11434/v1","localFastModel":"qwen3:4b-instruct-2507-q4_K_M",' +
  '"localDeepModel":"qwen3:4b-instruct-2507-q4_K_M","cloudProvider":"groq","cloudModel":"llama-x",' +
  '"cloudBackups":[{"provider":"openai","model":"gpt-y"}],"persona":"terse","preferDeep":null,' +
  '"conversation":[],"silent":false,"bare":false,"cloudOnly":false,"solveContext":"","manual":true,' +
  '"prefetch":false,"speculative":false,"chat":false}';

function replies() {
  hub
    .reset()
    .on("hotkeys_get", { "push-to-talk": "ctrl+alt+space" })
    .on("session_start", null)
    .on("session_stop", null)
    .on("session_end", null)
    .on("assist_cancel", null)
    .on("warm_connection", null);
}

const { hub } = openWindows(["main", "overlay"], {
  prepare: () => replies(),
  opened: (pages) => ({ main, overlay } = pages),
});

// A fresh main window with the test's preferences, listening.
beforeEach(async () => {
  replies();
  await main.evaluate((p) => localStorage.setItem("tavik.prefs", JSON.stringify(p)), PREFS);
  await main.reload();
  await main.waitForSelector("[data-action='listen']");
  hub.calls.length = 0;
  await main.click("[data-action='listen']");
  await main.waitForSelector(".btn--listening");
});

const transcript = (channel, text, kind, ts) =>
  hub.emit("transcript", { channel, text, kind, ts_ms: ts, end_ms: ts + 400 });

// The calls `of` picks, once at least one has reached the hub.
async function until(of) {
  for (let i = 0; i < 200 && of().length === 0; i++) await new Promise((r) => setTimeout(r, 25));
  return of();
}

// The page's emits of one event, and its calls of one command.
const emitted = (event) => until(() => hub.calls.filter((c) => c.cmd === "plugin:event|emit" && c.args.event === event));
const called = (cmd) => until(() => hub.callsOf(cmd));

const rows = () =>
  main.$$eval(".transcript .t-line", (els) =>
    els.map((e) => `${e.className}|${e.querySelector(".t-chan").textContent}|${e.textContent}`),
  );

describe("the Session tab", () => {
  it("starts listening with the model path and shows transcript rows for both speakers", async () => {
    const [start] = hub.callsOf("session_start");
    assert.deepEqual(start.args, { modelPath: "/models/ggml-base.en.bin", sttMode: "local" });
    assert.deepEqual(hub.callsOf("warm_connection").map((c) => c.args), [{ provider: "groq" }]);
    await main.waitForSelector("text=Session model:");

    await transcript("candidate", "I wo", "partial", 100);
    await transcript("interviewer", "Tell me about caching?", "final", 300);
    await main.waitForSelector(".t-line--partial");
    assert.deepEqual(await rows(), [
      "t-line t-line--partial|You|YouI wo",
      "t-line t-line--ask|Interviewer|InterviewerTell me about caching?",
    ]);
    // The candidate's final replaces the partial where it stood.
    await transcript("candidate", "I worked on it", "final", 100);
    await main.waitForFunction(() => !document.querySelector(".t-line--partial"));
    assert.deepEqual(await rows(), [
      "t-line t-line--ask|You|YouI worked on it",
      "t-line t-line--ask|Interviewer|InterviewerTell me about caching?",
    ]);
    assert.equal(await main.getAttribute(".transcript", "aria-label"), "Live transcript");
    assert.deepEqual(hub.errors, []);
  });

  it("Generate sends the request's arguments and the streamed answer ends with its latency", async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    hub.on("assist_generate", async () => {
      await gate;
      return "Hello **world**";
    });
    await main.fill("#q", "What is a mutex?");
    await main.click("[data-action='generate']");
    await main.waitForSelector("[data-action='stop-answer']");
    const [call] = hub.callsOf("assist_generate");
    assert.equal(JSON.stringify(call.args.args), GOLDEN);
    assert.equal(call.label, "main");

    const info = { backend: "cloud", provider: "groq", model: "llama-x", question: "What is a mutex?" };
    await hub.emit("assist-started", info);
    await hub.emit("assist-token", "Hello ");
    await hub.emit("assist-token", "**world**");
    await main.waitForSelector(".answer strong");
    assert.ok(await main.$(".answer .caret"));
    await hub.emit("assist-done", { latency_ms: 842, ...info });
    release();
    await main.waitForSelector("text=Answered in 842 ms");
    assert.equal(await main.textContent(".answer"), "Hello world");
    assert.equal(await main.$(".answer .caret"), null);
    assert.equal(await main.textContent(".pill--backend"), "☁ cloud · groq · llama-x");
    await main.waitForSelector("[data-action='generate']");
    // An answer sent only to the overlay does not reach this pane.
    await hub.emit("assist-token", " (overlay only)", "overlay");
    assert.equal(await main.textContent(".answer"), "Hello world");
  });

  it("End cancels the answer, ends the session, clears the tab and tells the overlay", async () => {
    await transcript("interviewer", "Why Rust?", "final", 300);
    await main.fill("#q", "kept until the end");
    await main.waitForSelector(".transcript");
    hub.calls.length = 0;
    await main.click("[data-action='end']");
    await main.waitForSelector(".btn--primary[data-action='listen']");
    await emitted("overlay-clear");
    const cmds = hub.calls.map((c) => (c.cmd === "plugin:event|emit" ? `emit ${c.args.event}` : c.cmd));
    const order = ["assist_cancel", "session_end", "emit overlay-clear"].map((x) => cmds.indexOf(x));
    assert.ok(order.every((i, n) => i >= 0 && (n === 0 || i > order[n - 1])), cmds.join());
    assert.equal(await main.$(".transcript"), null);
    assert.equal(await main.inputValue("#q"), "");
  });

  it("a failing session_end changes nothing but shows its text", async () => {
    hub.on("session_end", () => {
      throw "could not close the session";
    });
    await transcript("interviewer", "Why Rust?", "final", 300);
    await main.fill("#q", "still here");
    await main.waitForSelector(".transcript");
    await main.click("[data-action='end']");
    await main.waitForSelector("[data-session-error]");
    assert.equal(await main.textContent("[data-session-error]"), "could not close the session");
    assert.ok(await main.$(".btn--listening"));
    assert.equal(await main.inputValue("#q"), "still here");
    assert.equal((await rows()).length, 1);
    assert.equal(hub.calls.filter((c) => c.cmd === "plugin:event|emit" && c.args.event === "overlay-clear").length, 0);
  });

  it("the answer key pressed before the interviewer's question is transcribed answers that question", async () => {
    hub.on("assist_generate", "Shard by tenant.");
    await transcript("candidate", "I worked on the billing service.", "final", 100);
    await hub.emit("speech-activity", { active: true, ts_ms: 2_100 });
    // The key and the end of their speech come before the question's line, in one hand-over, so
    // no clock decides which the page sees first.
    await hub.emitBatch([
      ["hotkey", "answer-latest"],
      ["speech-activity", { active: false, ts_ms: 4_400 }],
      ["transcript", { channel: "interviewer", text: "How would you scale it?", kind: "final", ts_ms: 2_000, end_ms: 4_600 }],
    ]);
    const [call] = await called("assist_generate");
    assert.equal(call.args.args.question, "How would you scale it?");
    assert.equal(await main.inputValue("#q"), "How would you scale it?");
  });

  it("Delete all data leaves nothing of the interview in either window and goes on listening", async () => {
    hub
      .on("history_get", [])
      .on("sessions_get", [])
      .on("data_export", "/home/ada/Downloads/tavik-export-2026-12-14-212000.json")
      .on("data_wipe", null)
      // A visible answer goes to every window.
      .on("assist_generate", async () => {
        const info = { backend: "cloud", provider: "groq", model: "llama-x", question: "Why Rust?" };
        await hub.emit("assist-started", info);
        await hub.emit("assist-token", "Because of the ledger.");
        await hub.emit("assist-done", { latency_ms: 80, ...info });
        return "Because of the ledger.";
      });
    await transcript("interviewer", "Why Rust?", "final", 300);
    await main.waitForSelector(".transcript");
    await main.click("[data-action='answer-latest']");
    await overlay.waitForSelector(".overlay-current >> text=Because of the ledger.");
    await main.waitForSelector("text=Answered in 80 ms");
    await main.click("[data-tab='history']");
    await main.click("[data-action='export']");
    await main.waitForSelector("[data-export-status]");

    await main.click("[data-action='wipe']");
    await main.click("[role='alertdialog'] [data-action='confirm-yes']");
    await main.waitForSelector("[data-export-status]", { state: "detached" });
    await overlay.waitForSelector(".overlay-current", { state: "detached" });
    assert.equal(await overlay.textContent(".overlay-answer"), await overlay.textContent(".overlay-empty"));
    await main.click("[data-tab='session']");
    assert.equal(await main.$(".transcript"), null);
    assert.equal(await main.$(".answer"), null);
    assert.equal(await main.inputValue("#q"), "");
    // Listening goes on, and the next line fills the empty view.
    assert.ok(await main.$(".btn--listening"));
    assert.equal(hub.callsOf("session_end").length, 0);
    await transcript("interviewer", "And Go?", "final", 900);
    await main.waitForSelector(".transcript");
    assert.deepEqual(await rows(), ["t-line t-line--ask|Interviewer|InterviewerAnd Go?"]);
    assert.deepEqual(hub.errors, []);
  });

  it("the shell keeps the main window's current status for the overlay", async () => {
    assert.deepEqual(hub.overlayStatus, {
      listening: true,
      micOpen: false,
      pttDown: false,
      mode: "auto",
      snaps: 0,
    });
    assert.equal(hub.calls.filter((c) => c.cmd === "plugin:event|emit" && c.args.event === "overlay-state").length, 0);
  });
});
