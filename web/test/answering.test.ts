import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultPrefs, mergePrefs, type Prefs } from "../src/frame/prefs";
import { MID_STREAM_NOTE } from "../src/session/auto";
import { LiveSession } from "../src/session/live";
import { fakeBridge } from "./support/fakeBridge";

// Each assist_generate call waits until the test answers it (or fails it).
interface Pending {
  args: Record<string, unknown>;
  resolve: (text: string) => void;
  reject: (err: string) => void;
}

// The main window's session with the wall clock and timers faked; listening, auto-answer on, the
// last answer (Listen) long ago.
async function harness(prefsOver: Partial<Prefs> = {}) {
  const generated: Pending[] = [];
  const { bridge, cmds, argsOf, calls } = fakeBridge({
    session_start: () => null,
    warm_connection: () => null,
    assist_commit: () => null,
    assist_reveal: () => null,
    assist_cancel: () => null,
    session_end: () => null,
    mic_open_get: () => false,
    hotkeys_get: () => ({}),
    assist_generate: (a) =>
      new Promise<string>((resolve, reject) => generated.push({ args: a.args as Record<string, unknown>, resolve, reject })),
  });
  let prefs = mergePrefs(defaultPrefs(), {
    whisperPath: "/m.bin",
    mode: "cloud",
    autoAnswer: true,
    cloudProvider: "groq",
    cloudModel: "llama-x",
    ...prefsOver,
  });
  const live = new LiveSession({
    bridge,
    now: () => Date.now(),
    prefs: () => prefs,
    updatePrefs: (c) => (prefs = mergePrefs(prefs, c)),
  });
  const off = live.attach();
  await live.toggleListening();
  vi.advanceTimersByTime(60_000);
  const flush = () => vi.advanceTimersByTimeAsync(0);
  let ts = 10_000;
  const h = {
    live,
    bridge,
    calls,
    generated,
    off,
    flush,
    cmds,
    argsOf,
    setPrefs: (c: Partial<Prefs>) => {
      prefs = mergePrefs(prefs, c);
      live.prefsChanged();
    },
    // An interviewer (or candidate) final line `gap` ms after the previous one, lasting 1 s.
    say: (text: string, channel = "interviewer", gap = 2_000) => {
      ts += gap;
      bridge.deliver("transcript", { channel, text, kind: "final", ts_ms: ts, end_ms: ts + 1_000 });
      return ts;
    },
    // Interviewer speech starting `after` ms past the last line's start (1 s of it is the line).
    speech: (active: boolean, after = 5_000) => bridge.deliver("speech-activity", { active, ts_ms: ts + after }),
    quiet: () => bridge.deliver("speech-activity", { active: false, ts_ms: ts }),
    questions: () => generated.map((g) => g.args.question),
    // The visible answer's events as the native side sends them to every window.
    events: (question: string, text: string) => {
      const info = { backend: "cloud", provider: "groq", model: "llama-x", question };
      bridge.deliver("assist-started", info);
      bridge.deliver("assist-token", text);
      bridge.deliver("assist-done", { latency_ms: 5, ...info });
    },
  };
  return h;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => vi.useRealTimers());

describe("automatic answering on the clock", () => {
  it("answers 250 ms after the interviewer goes quiet, with the lines and conversation", async () => {
    const h = await harness();
    h.say("Tell me about your last job.");
    h.live.marks.answeredUpTo = h.say("I built a queue.", "candidate");
    h.speech(true, 2_000);
    h.quiet();
    h.say("what is a mutex?");
    vi.advanceTimersByTime(249);
    expect(h.generated).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(h.questions()).toEqual(["what is a mutex?"]);
    expect(h.generated[0].args).toMatchObject({
      manual: false,
      prefetch: false,
      conversation: [{ question: "Tell me about your last job.", answer: "I built a queue." }],
    });
    expect(h.live.view.question).toBe("what is a mutex?");
    expect(h.live.pane.status).toBe("streaming");
  });

  it("waits 1,200 ms when no end of speech was seen, and 2,000 ms shortly after an answer", async () => {
    const h = await harness();
    h.say("what is a mutex?");
    vi.advanceTimersByTime(1_199);
    expect(h.generated).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(h.generated).toHaveLength(1);
    h.generated[0].resolve("");
    h.events("what is a mutex?", "A lock.");
    await h.flush();

    h.say("and a semaphore?");
    h.quiet();
    vi.advanceTimersByTime(1_999);
    expect(h.generated).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(h.questions()).toEqual(["what is a mutex?", "and a semaphore?"]);
  });

  it("does not fire when the interviewer starts again before the wait is over", async () => {
    const h = await harness();
    h.say("Explain the mutex.");
    h.quiet();
    vi.advanceTimersByTime(100);
    // Without a "?" talking on never fires at once.
    h.speech(true);
    vi.advanceTimersByTime(10_000);
    h.quiet();
    h.speech(true);
    vi.advanceTimersByTime(10_000);
    expect(h.generated).toHaveLength(0);
    h.quiet();
    // Quiet again, but the speech began after the line: it counts as talking on.
    vi.advanceTimersByTime(10_000);
    expect(h.generated).toHaveLength(0);
  });

  it("while the interviewer talks on, fires at once on a '?' 8 s after the last answer, never without one", async () => {
    const h = await harness();
    h.speech(true);
    h.say("tell me about your team");
    vi.advanceTimersByTime(30_000);
    h.say("and how big it is");
    expect(h.generated).toHaveLength(0);
    h.say("why that size?");
    expect(h.questions()).toEqual(["tell me about your team and how big it is why that size?"]);
  });

  it("absorbs a repeat of an answered line and stops when switched off", async () => {
    const h = await harness();
    h.say("What is a mutex?");
    h.quiet();
    vi.advanceTimersByTime(250);
    const upTo = h.live.marks.answeredUpTo;
    h.generated[0].resolve("");
    h.events("What is a mutex?", "A lock.");
    await h.flush();
    const repeat = h.say("what is a mutex");
    h.quiet();
    vi.advanceTimersByTime(10_000);
    expect(h.generated).toHaveLength(1);
    expect(h.live.marks.answeredUpTo).toBe(repeat);
    expect(repeat).toBeGreaterThan(upTo);

    h.say("what is a semaphore?");
    h.setPrefs({ autoAnswer: false });
    vi.advanceTimersByTime(10_000);
    expect(h.generated).toHaveLength(1);
    h.setPrefs({ autoAnswer: true });
    vi.advanceTimersByTime(2_000);
    expect(h.questions().at(-1)).toBe("what is a semaphore?");
  });
});

describe("the hidden answer queued while another streams", () => {
  async function streamingFirst(prefsOver: Partial<Prefs> = {}) {
    const h = await harness(prefsOver);
    h.say("what is a mutex?");
    h.quiet();
    vi.advanceTimersByTime(250);
    h.bridge.deliver("assist-started", { backend: "cloud", provider: "groq", model: "llama-x", question: "" });
    h.bridge.deliver("assist-token", "A mutex is");
    h.say("and a semaphore?");
    h.quiet();
    vi.advanceTimersByTime(2_000);
    return h;
  }

  it("goes out with prefetch and the answer in progress, and is revealed after the first ends", async () => {
    const h = await streamingFirst();
    expect(h.questions()).toEqual(["what is a mutex?", "and a semaphore?"]);
    const queued = h.generated[1].args;
    expect(queued).toMatchObject({ prefetch: true, speculative: false, manual: false });
    expect(queued.conversation).toEqual([{ question: "what is a mutex?", answer: "A mutex is" }]);
    // The pane and the question box still belong to the visible answer.
    expect(h.live.view.question).toBe("what is a mutex?");

    h.generated[1].resolve("A counter of permits.");
    await h.flush();
    expect(h.cmds()).not.toContain("assist_reveal");
    h.generated[0].resolve("A mutex is a lock.");
    h.bridge.deliver("assist-done", { latency_ms: 9, backend: "cloud", provider: "groq", model: "llama-x", question: "" });
    await h.flush();
    expect(h.argsOf("assist_reveal")).toEqual([
      { question: "and a semaphore?", answer: "A counter of permits.", backend: "cloud", provider: "groq", model: "llama-x" },
    ]);
    expect(h.live.view.question).toBe("and a semaphore?");
    expect(h.live.pane.state.text).toBe("");
    expect(h.live.queued).toBeNull();
  });

  it("is labelled as the local endpoint's with Answers on Local only", async () => {
    const h = await streamingFirst({ mode: "local", fastModel: "qwen-fast" });
    h.generated[1].resolve("A counter of permits.");
    h.generated[0].resolve("A mutex is a lock.");
    h.bridge.deliver("assist-done", { latency_ms: 9, backend: "local", provider: "local", model: "qwen-fast", question: "" });
    await h.flush();
    expect(h.argsOf("assist_reveal")).toEqual([
      { question: "and a semaphore?", answer: "A counter of permits.", backend: "local", provider: "local", model: "qwen-fast" },
    ]);
  });

  it("says the reply is mid-stream when the visible answer has no text yet", async () => {
    const h = await harness();
    h.say("what is a mutex?");
    h.quiet();
    vi.advanceTimersByTime(250);
    h.say("and a semaphore?");
    h.quiet();
    vi.advanceTimersByTime(2_000);
    expect(h.generated[1].args.conversation).toEqual([{ question: "what is a mutex?", answer: MID_STREAM_NOTE }]);
  });

  it("a blank hidden answer is dropped; nothing more is queued while one exists", async () => {
    const h = await streamingFirst();
    h.say("and a spinlock?");
    h.quiet();
    vi.advanceTimersByTime(5_000);
    expect(h.generated).toHaveLength(2);
    h.generated[1].resolve("  ");
    await h.flush();
    expect(h.live.queued?.ready).toBe("  ");
    h.bridge.deliver("assist-done", { latency_ms: 9, backend: "cloud", provider: "groq", model: "llama-x", question: "" });
    await h.flush();
    expect(h.live.queued).toBeNull();
    expect(h.cmds()).not.toContain("assist_reveal");
  });

  it("a failure gives its lines back, unless a later answer has covered more since", async () => {
    const h = await streamingFirst();
    const first = h.live.marks.prevAnsweredUpTo;
    h.generated[1].reject("no backend could answer");
    await h.flush();
    expect(h.live.queued).toBeNull();
    expect(h.live.marks.answeredUpTo).toBe(first);

    const g = await streamingFirst();
    // The first answer ends and the hotkey answers a newer line while the hidden one still runs.
    g.generated[0].resolve("done");
    g.events("what is a mutex?", "A lock.");
    await g.flush();
    const newest = g.say("what about deadlocks?", "interviewer", 500);
    g.live.handleHotkey("answer-latest");
    expect(g.live.marks.answeredUpTo).toBe(newest);
    g.generated[1].reject("no backend could answer");
    await g.flush();
    expect(g.live.marks.answeredUpTo).toBe(newest);
  });
});

describe("answering on request", () => {
  it("the hotkey while an answer streams leaves the lines unanswered", async () => {
    const h = await harness({ autoAnswer: false });
    h.say("what is a mutex?");
    h.live.handleHotkey("answer-latest");
    expect(h.generated).toHaveLength(1);
    const marks = { ...h.live.marks };
    h.say("and a semaphore?");
    h.live.setQuestion("what is a mutex?");
    h.live.handleHotkey("answer-latest");
    expect(h.live.marks).toEqual(marks);
    expect(h.live.view.question).toBe("what is a mutex?");
    expect(h.generated).toHaveLength(1);
  });

  it("a press while the interviewer's question is still being transcribed waits for it and answers it", async () => {
    const h = await harness({ autoAnswer: false });
    h.say("I worked on the billing service.", "candidate");
    h.speech(true, 2_000);
    // Pressed as the interviewer stops: their line is not in yet; a second press adds nothing.
    h.live.handleHotkey("answer-latest");
    h.live.answerLatest();
    h.quiet();
    await h.flush();
    expect(h.generated).toHaveLength(0);
    h.say("How would you scale it?");
    await h.flush();
    expect(h.questions()).toEqual(["How would you scale it?"]);
    expect(h.live.view.question).toBe("How would you scale it?");
  });

  // Pressed in the interviewer's last second, the wait ran out while they still spoke and the
  // line before the question was answered.
  it("a press while the interviewer still speaks waits on, bounded from the end of their speech", async () => {
    const h = await harness({ autoAnswer: false });
    h.live.marks.answeredUpTo = h.say("Tell me about the last system you built.");
    h.speech(true, 2_000);
    h.live.handleHotkey("answer-latest");
    await vi.advanceTimersByTimeAsync(4_000);
    expect(h.generated).toHaveLength(0);
    h.quiet();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(h.generated).toHaveLength(0);
    h.say("How would you make it handle ten times the traffic?");
    await h.flush();
    expect(h.questions()).toEqual(["How would you make it handle ten times the traffic?"]);

    // A line that never comes: 1.5 s after the speech ended, not after the press, the press answers
    // what there is.
    h.generated[0].resolve("");
    h.events("How would you make it handle ten times the traffic?", "Shard it.");
    await h.flush();
    h.speech(true, 3_000);
    h.live.handleHotkey("answer-latest");
    await vi.advanceTimersByTimeAsync(2_000);
    h.quiet();
    await vi.advanceTimersByTimeAsync(1_499);
    expect(h.generated).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.generated).toHaveLength(2);
  });

  it("speech that never ends holds a press at most 15 s", async () => {
    const h = await harness({ autoAnswer: false });
    h.say("Tell me about the last system you built.");
    h.speech(true, 2_000);
    h.live.handleHotkey("answer-latest");
    await vi.advanceTimersByTimeAsync(14_999);
    expect(h.generated).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.questions()).toEqual(["Tell me about the last system you built."]);
  });

  // The wrong answer used to stream to its end (~7 s) while a second press and the Answer button
  // did nothing, and the newer question was never answered.
  it("a press while an older answer streams answers the newer interviewer line in its place", async () => {
    const h = await harness({ autoAnswer: false });
    h.say("Tell me about the last system you built.");
    h.live.handleHotkey("answer-latest");
    await h.flush();
    expect(h.generated).toHaveLength(1);
    h.bridge.deliver("assist-started", { backend: "cloud", provider: "groq", model: "llama-x", question: "" });
    h.bridge.deliver("assist-token", "It was a queue");
    // Nothing newer: the press leaves the answer alone, and the Answer button stays off.
    h.live.handleHotkey("answer-latest");
    await h.flush();
    expect(h.cmds()).not.toContain("assist_cancel");
    expect(h.live.answering.canAnswer).toBe(false);

    h.say("How would you make it handle ten times the traffic?");
    expect(h.live.answering.canSupersede).toBe(true);
    h.live.answerLatest();
    await h.flush();
    expect(h.cmds().filter((c) => c === "assist_cancel")).toHaveLength(1);
    expect(h.generated).toHaveLength(1);
    // The stopped answer ends as the native side ends it.
    h.bridge.deliver("assist-token", "\n\n*(stopped)*");
    h.bridge.deliver("assist-done", { latency_ms: 9, backend: "cloud", provider: "groq", model: "llama-x", question: "" });
    h.generated[0].resolve("It was a queue\n\n*(stopped)*");
    await h.flush();
    expect(h.questions()).toEqual(["Tell me about the last system you built.", "How would you make it handle ten times the traffic?"]);
    expect(h.generated[1].args).toMatchObject({ prefetch: false, speculative: false });
    expect(h.live.view.question).toBe("How would you make it handle ten times the traffic?");
    // No follow-ups are predicted for the stopped answer.
    h.generated[1].resolve("Shard it.");
    h.events("How would you make it handle ten times the traffic?", "Shard it.");
    await h.flush();
    expect(h.generated.slice(2).map((g) => String(g.args.question))).toEqual([
      expect.stringContaining("How would you make it handle ten times the traffic?"),
    ]);
  });

  // Clicked in the question's last second, over an older answer, the button was off (the line was
  // not in yet) and the question was never answered; the key at that moment waited for it.
  it("the Answer button while an older answer streams and the interviewer still asks waits for the line and answers it", async () => {
    const h = await harness({ autoAnswer: false });
    h.say("Tell me about the last system you built.");
    h.live.answerLatest();
    await h.flush();
    h.bridge.deliver("assist-started", { backend: "cloud", provider: "groq", model: "llama-x", question: "" });
    h.bridge.deliver("assist-token", "It was a queue");
    expect(h.live.answering.canAnswer).toBe(false);
    h.speech(true, 6_000);
    expect(h.live.answering.canAnswer).toBe(true);
    h.live.answerLatest();
    await vi.advanceTimersByTimeAsync(800);
    expect(h.cmds()).not.toContain("assist_cancel");
    h.quiet();
    h.say("How would you make it handle ten times the traffic?", "interviewer", 6_000);
    await h.flush();
    expect(h.cmds().filter((c) => c === "assist_cancel")).toHaveLength(1);
    h.bridge.deliver("assist-done", { latency_ms: 9, backend: "cloud", provider: "groq", model: "llama-x", question: "" });
    h.generated[0].resolve("It was a queue");
    await h.flush();
    expect(h.questions()).toEqual(["Tell me about the last system you built.", "How would you make it handle ten times the traffic?"]);
  });

  it("an earlier line that comes late does not end the wait for the newer one", async () => {
    const h = await harness({ autoAnswer: false });
    h.speech(true, 2_000);
    h.quiet();
    h.speech(true, 6_000);
    h.quiet();
    h.live.handleHotkey("answer-latest");
    // The first utterance's line: the speech that started after its end is still out.
    h.say("Tell me about the queue.");
    await h.flush();
    expect(h.generated).toHaveLength(0);
    h.say("How would you scale it?", "interviewer", 4_000);
    await h.flush();
    expect(h.questions()).toEqual(["Tell me about the queue. How would you scale it?"]);
  });

  it("waits at most 1.5 s for a line that never comes, and not again for the same speech", async () => {
    const h = await harness({ autoAnswer: false });
    h.say("I worked on the billing service.", "candidate");
    h.speech(true, 2_000);
    h.quiet();
    h.live.handleHotkey("answer-latest");
    await vi.advanceTimersByTimeAsync(1_499);
    expect(h.generated).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.questions()).toEqual(["I worked on the billing service."]);
    h.generated[0].resolve("");
    h.events("I worked on the billing service.", "Sure.");
    await h.flush();
    // The speech that brought no line is not waited for twice.
    h.live.handleHotkey("answer-latest");
    expect(h.generated).toHaveLength(2);
    // New speech is.
    h.speech(true, 9_000);
    h.generated[1].resolve("");
    h.events("again", "Sure.");
    await h.flush();
    h.live.handleHotkey("answer-latest");
    await h.flush();
    expect(h.generated).toHaveLength(2);
  });

  it("predicts follow-ups after an answer and commits a matching one instead of asking", async () => {
    const h = await harness({ autoAnswer: false, answerMode: "technical" });
    h.say("How would you build the API?");
    h.live.handleHotkey("answer-latest");
    h.generated[0].resolve("With FastAPI and Postgres.");
    h.events("How would you build the API?", "With FastAPI and Postgres.");
    await h.flush();
    const predict = h.generated[1].args;
    expect(predict).toMatchObject({ speculative: true, cloudOnly: true, cloudProvider: "groq", cloudModel: "", answerMode: null });
    expect(predict.question).toContain("<<<\nHow would you build the API?\n>>>");
    h.generated[1].resolve("1. What is FastAPI?\n- Why?\n2. Why Postgres over MySQL?\n3. How do you deploy it?");
    await h.flush();
    expect(h.generated[2].args).toMatchObject({ question: "What is FastAPI?", speculative: true, answerMode: "technical" });
    h.generated[2].resolve("A Python web framework.");
    await h.flush();
    expect(h.generated[3].args.question).toBe("Why Postgres over MySQL?");
    h.generated[3].resolve("");
    await h.flush();
    expect(h.generated).toHaveLength(4);
    expect(h.live.answering.followUps.questions()).toEqual(["What is FastAPI?"]);

    h.say("So what is FastAPI?");
    h.live.handleHotkey("answer-latest");
    await h.flush();
    expect(h.argsOf("assist_commit")).toEqual([
      {
        question: "So what is FastAPI?",
        answer: "A Python web framework.",
        provider: "groq",
        model: "llama-x",
        localBaseUrl: h.live.assistContext().prefs.baseUrl,
        localFastModel: h.live.assistContext().prefs.fastModel,
      },
    ]);
    expect(h.live.answering.followUps.size).toBe(0);
    // No visible request; the next prediction run starts from the committed answer.
    expect(h.generated.slice(4).map((g) => g.args.speculative)).toEqual([true]);
  });

  // Cloud-only predictions failed in "Local only" (no cloud attempt is made there) and ended silently.
  it("with Answers on Local only predicts and pre-answers follow-ups with the local endpoint", async () => {
    const h = await harness({ autoAnswer: false, mode: "local", fastModel: "qwen-fast" });
    h.say("How would you build the API?");
    h.live.handleHotkey("answer-latest");
    h.generated[0].resolve("With FastAPI and Postgres.");
    h.events("How would you build the API?", "With FastAPI and Postgres.");
    await h.flush();
    const predict = h.generated[1].args;
    expect(predict).toMatchObject({ speculative: true, mode: "local", cloudOnly: false, cloudProvider: "groq", cloudModel: "llama-x" });
    h.generated[1].resolve("What is FastAPI?");
    await h.flush();
    expect(h.generated[2].args).toMatchObject({ question: "What is FastAPI?", speculative: true, mode: "local", cloudOnly: false });
    h.generated[2].resolve("A Python web framework.");
    await h.flush();
    h.say("So what is FastAPI?");
    h.live.handleHotkey("answer-latest");
    await h.flush();
    expect(h.argsOf("assist_commit")).toMatchObject([{ answer: "A Python web framework.", provider: "local", model: "qwen-fast" }]);
  });

  it("a matching follow-up found while an answer streams is committed only when it ends", async () => {
    const h = await harness({ autoAnswer: false });
    h.live.answering.followUps.put("what is fastapi", { question: "What is FastAPI?", answer: "cached", provider: "groq", model: "" });
    h.live.setQuestion("something else");
    void h.live.generate();
    expect(h.live.pane.status).toBe("streaming");
    h.say("what is FastAPI?");
    h.live.handleHotkey("answer-latest");
    expect(h.cmds()).not.toContain("assist_commit");
    expect(h.live.view.question).toBe("what is FastAPI?");
    h.bridge.deliver("assist-token", "the other answer");
    h.bridge.deliver("assist-done", { latency_ms: 1, backend: "cloud", provider: "groq", model: "m", question: "" });
    await h.flush();
    expect(h.argsOf("assist_commit").map((a) => a.answer)).toEqual(["cached"]);
    expect(h.live.pane.state.text).toBe("");
  });

  it("a clicked line and a typed question send their own conversations and flags", async () => {
    const h = await harness({ autoAnswer: false });
    const first = h.say("Tell me about caching.");
    h.say("We used Redis.", "candidate");
    h.say("Why Redis?");
    h.say("It was there.", "candidate");
    const line = h.live.view.transcript.find((e) => e.ts_ms === first)!;
    void h.live.answerLine(line);
    expect(h.generated[0].args).toMatchObject({ question: "Tell me about caching.", manual: true, chat: false, conversation: [] });
    expect(h.live.marks.answeredUpTo).toBe(first);
    h.generated[0].resolve("x");
    h.events("Tell me about caching.", "x");
    await h.flush();

    h.bridge.deliver("overlay-ask", "   ");
    h.bridge.deliver("overlay-ask", "How long did it take?");
    expect(h.generated[1].args).toMatchObject({
      question: "How long did it take?",
      manual: true,
      chat: true,
      conversation: [
        { question: "Tell me about caching.", answer: "We used Redis." },
        { question: "Why Redis?", answer: "It was there." },
      ],
    });
    expect(h.live.marks.answeredUpTo).toBe(first);
    // Neither prefetches follow-ups.
    h.generated[1].resolve("A week.");
    await h.flush();
    expect(h.generated).toHaveLength(2);
  });

  it("End session empties the follow-up cache and a late prediction does not refill it", async () => {
    const h = await harness({ autoAnswer: false });
    h.say("How would you build the API?");
    h.live.handleHotkey("answer-latest");
    h.generated[0].resolve("With FastAPI.");
    h.events("How would you build the API?", "With FastAPI.");
    await h.flush();
    await h.live.endSession();
    h.generated[1].resolve("What is FastAPI?");
    await h.flush();
    expect(h.generated).toHaveLength(2);
    expect(h.live.answering.followUps.size).toBe(0);
    expect(h.live.answering.followUps.busy).toBe(false);
  });
});
