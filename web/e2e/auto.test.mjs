// Automatic answering and practice mode of the built page in Chromium over the fake hub, with the
// page's clock under the test's control: timers fire only when the test moves the clock.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { openWindows } from "./windows.mjs";

let main;
let clock = Date.parse("2026-06-01T10:00:00Z");

const PREFS = { whisperPath: "/models/ggml-base.en.bin", mode: "cloud", cloudProvider: "", cloudModel: "m1", autoAnswer: true };
const INFO = { backend: "cloud", provider: "fake", model: "m1", question: "" };

function replies() {
  hub
    .reset()
    .on("session_start", null)
    .on("warm_connection", null)
    .on("assist_cancel", null)
    .on("assist_reveal", null)
    .on("jd_coverage", null);
}

const { hub } = openWindows(["main"], {
  prepare: async (context) => {
    await context.clock.install({ time: clock });
    replies();
  },
  opened: (pages) => ({ main } = pages),
});

// The page's effects (its event subscriptions among them) run from animation frames and timers, so
// the clock flows while the page loads; a frame's effects have run once the window has asked for
// its start-up values.
beforeEach(async () => {
  replies();
  await main.clock.resume();
  await main.evaluate((p) => localStorage.setItem("tavik.prefs", JSON.stringify(p)), PREFS);
  hub.calls.length = 0;
  await main.reload();
  await main.waitForSelector("[data-action='listen']");
  await eventually("mic_open_get");
  // From here on time moves only when the test moves it.
  await main.clock.pauseAt((clock += 600_000));
  hub.calls.length = 0;
});

// Lets the effects of the last redraw run (they wait for a frame or 35 ms).
const effects = () => main.clock.runFor(100);

async function listen() {
  await main.click("[data-action='listen']");
  await main.waitForSelector(".btn--listening");
  // Listen counts as an answer for the short-wait rule; let that pass.
  await main.clock.fastForward(30_000);
}

const transcript = (text, ts) => hub.emit("transcript", { channel: "interviewer", text, kind: "final", ts_ms: ts, end_ms: ts + 400 });
const quiet = (ts) => hub.emit("speech-activity", { active: false, ts_ms: ts });

// The calls that have reached the hub once the page has handled everything before this point.
async function settled(cmd) {
  await main.evaluate(() => 0);
  return hub.callsOf(cmd);
}

async function eventually(cmd, n = 1) {
  for (let i = 0; i < 400 && hub.callsOf(cmd).length < n; i++) await new Promise((r) => setTimeout(r, 25));
  const calls = hub.callsOf(cmd);
  assert.ok(calls.length >= n, `${cmd} called ${calls.length} times, expected ${n}`);
  return calls;
}

// The events of one finished answer, as the native side sends them to every window.
async function answerEvents(text) {
  await hub.emit("assist-started", INFO);
  await hub.emit("assist-token", text);
  await hub.emit("assist-done", { latency_ms: 7, ...INFO });
}

describe("automatic answering", () => {
  it("a question followed by the end of speech is answered 250 ms later", async () => {
    hub.on("assist_generate", () => new Promise(() => {}));
    await listen();
    await transcript("what is a mutex?", 300);
    await main.waitForSelector(".t-line--ask");
    await quiet(700);
    await main.clock.runFor(249);
    assert.deepEqual(await settled("assist_generate"), []);
    await main.clock.runFor(1);
    const [call] = await eventually("assist_generate");
    assert.equal(call.args.args.question, "what is a mutex?");
    assert.equal(call.args.args.prefetch, false);
    assert.equal(await main.inputValue("#q"), "what is a mutex?");
    assert.deepEqual(hub.errors, []);
  });

  it("a question arriving while an answer streams is asked hidden and revealed after the first ends", async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    hub.on("assist_generate", async (args) => {
      if (args.args.prefetch) return "A semaphore counts permits.";
      await gate;
      return "A mutex is a lock.";
    });
    await listen();
    await transcript("what is a mutex?", 300);
    await quiet(700);
    await main.clock.runFor(250);
    await eventually("assist_generate");
    await hub.emit("assist-started", INFO);
    await hub.emit("assist-token", "A mutex is");
    await main.waitForSelector("[data-action='stop-answer']");

    await transcript("and a semaphore?", 5_000);
    await quiet(5_400);
    await main.clock.runFor(2_000);
    const [, hidden] = await eventually("assist_generate", 2);
    assert.equal(hidden.args.args.question, "and a semaphore?");
    assert.equal(hidden.args.args.prefetch, true);
    assert.deepEqual(hidden.args.args.conversation, [{ question: "what is a mutex?", answer: "A mutex is" }]);
    assert.deepEqual(await settled("assist_reveal"), []);
    assert.equal(await main.inputValue("#q"), "what is a mutex?");

    await hub.emit("assist-token", " a lock.");
    await hub.emit("assist-done", { latency_ms: 30, ...INFO });
    release();
    const [reveal] = await eventually("assist_reveal");
    assert.deepEqual(reveal.args, {
      question: "and a semaphore?",
      answer: "A semaphore counts permits.",
      backend: "cloud",
      provider: "",
      model: "m1",
    });
    // The native side replays it to every window.
    await answerEvents("A semaphore counts permits.");
    await main.waitForFunction(() => document.querySelector(".answer")?.textContent === "A semaphore counts permits.");
    assert.equal(await main.inputValue("#q"), "and a semaphore?");
    assert.deepEqual(hub.errors, []);
  });
});

describe("practice mode", () => {
  it("a two-question mock interview ends with a two-question debrief", async () => {
    const asked = [];
    const QUESTIONS = ["Why Go?", "How do you test gRPC services?"];
    hub.on("assist_generate", async (args) => {
      const q = args.args.question;
      asked.push(args.args);
      const text = q.startsWith("Act as the interviewer") ? QUESTIONS[asked.filter((a) => a.question.startsWith("Act")).length - 1] : "Score: 7/10";
      await answerEvents(text);
      return text;
    });
    await main.click("[data-tab='practice']");
    await effects();
    await main.click("[data-action='mock-start']");
    await main.waitForSelector("text=Why Go?");
    assert.equal(await main.textContent("[data-mock-counter]"), "Question 1/5");
    await effects();
    await main.clock.runFor(12_000);
    assert.equal(await main.textContent(".practice-q"), "Why Go? ⏱ 0:12");
    await main.fill("[aria-label='Your practice answer']", "Um, speed and like simple deployment");
    await main.waitForSelector("text=6 words · 2 fillers");
    await main.click("[data-action='practice-feedback']");
    await main.waitForSelector("text=Next question");
    assert.match(asked[1].question, /Measured delivery: 6 words; 2 filler words; took 12s to answer\n/);

    await main.click("[data-action='mock-next']");
    await main.waitForSelector("text=How do you test gRPC services?");
    assert.match(asked[2].question, /already-asked questions:\n- Why Go\?\n/);
    assert.equal(await main.textContent("[data-mock-counter]"), "Question 2/5");
    await effects();
    await main.clock.runFor(2_900);
    await main.fill("[aria-label='Your practice answer']", "With a fake server.");
    await main.click("[data-action='practice-feedback']");
    await main.waitForSelector("text=Question 3/5");
    await main.click("[data-action='mock-finish']");
    await main.waitForSelector("[data-action='mock-start']");

    assert.equal(asked.length, 5);
    const debrief = asked[4];
    assert.equal(debrief.silent, true);
    assert.match(debrief.question, /I completed a 2-question mock interview:/);
    assert.match(debrief.question, /Q1 \(answered in 12s\): Why Go\?\n/);
    assert.match(debrief.question, /Q2 \(answered in 3s\): How do you test gRPC services\?\n/);
    assert.match(debrief.question, /<<<\nWith a fake server\.\n>>>/);
    // Silent requests reach only this window: no seed for the overlay.
    assert.deepEqual(hub.calls.filter((c) => c.cmd === "plugin:event|emit" && c.args.event === "answer-seed"), []);
    assert.deepEqual(hub.errors, []);
  });
});
