import { describe, expect, it } from "vitest";
import { defaultPrefs } from "../src/frame/prefs";
import { AnswerPane, buildAssistArgs, generateHidden, type AssistContext, type AssistRequest } from "../src/session/answers";
import { initialMarks, type TranscriptEvent } from "../src/session/transcript";

// The pane's state without the renderer's copy of its text, which must hold the same text.
function shown(pane: AnswerPane) {
  const { answer, ...rest } = pane.state;
  expect(answer.since(0)).toBe(rest.text);
  return rest;
}

function context(over: Partial<AssistContext> = {}): AssistContext {
  const prefs = {
    ...defaultPrefs(),
    mode: "auto" as const,
    answerMode: "technical",
    cloudProvider: "groq",
    cloudModel: "llama-x",
    cloudBackups: [
      { provider: "", model: "dropped" },
      { provider: "openai", model: "gpt-y" },
    ],
    persona: "terse",
  };
  return { prefs, transcript: [], marks: initialMarks(), now: 100_000, solveContext: "two-sum exercise", ...over };
}

// Golden: every key, in the order the native side reads them.
const GOLDEN = `{"question":"What is a mutex?","delivered":true,"mode":"auto","answerMode":null,"localBaseUrl":"http://localhost:11434/v1","localFastModel":"qwen3:4b-instruct-2507-q4_K_M","localDeepModel":"qwen3:4b-instruct-2507-q4_K_M","cloudProvider":"groq","cloudModel":"llama-x","cloudBackups":[{"provider":"openai","model":"gpt-y"}],"persona":"terse","preferDeep":null,"conversation":[],"silent":false,"bare":false,"cloudOnly":false,"solveContext":"two-sum exercise","manual":false,"prefetch":false,"speculative":false,"chat":false}`;

describe("buildAssistArgs", () => {
  it("fills every key in order from the caller and the preferences", () => {
    expect(JSON.stringify(buildAssistArgs({ question: "What is a mutex?" }, context()))).toBe(GOLDEN);
  });

  it.each<[string, AssistRequest, Record<string, unknown>]>([
    [
      "a provider override empties the model and the backups and keeps the answer to this window",
      { question: "q", providerOverride: "cerebras", speculative: true },
      { cloudProvider: "cerebras", cloudModel: "", cloudBackups: [], cloudOnly: true, speculative: true },
    ],
    ["silent empties the exercise", { question: "q", silent: true, preferDeep: true }, { silent: true, solveContext: "", preferDeep: true }],
    ["bare empties the exercise", { question: "q", bare: true }, { bare: true, solveContext: "" }],
    ["an answer mode passes through", { question: "q", answerMode: "behavioral" }, { answerMode: "behavioral" }],
    ["the empty answer mode goes out as null", { question: "q", answerMode: "" }, { answerMode: null }],
    ["preferDeep false goes out as null", { question: "q", preferDeep: false }, { preferDeep: null }],
    [
      "flags and conversation pass through",
      { question: "q", manual: true, chat: true, prefetch: true, conversation: [{ question: "a", answer: "b" }] },
      { manual: true, chat: true, prefetch: true, conversation: [{ question: "a", answer: "b" }] },
    ],
  ])("%s", (_, req, expected) => {
    expect(buildAssistArgs(req, context())).toMatchObject(expected);
  });

  it("takes delivered from the transcript and the marks", () => {
    const transcript: TranscriptEvent[] = [{ channel: "interviewer", text: "q", kind: "final", ts_ms: 15_000, end_ms: 16_000 }];
    const marks = { answeredUpTo: 15_000, prevAnsweredUpTo: 5_000, lastAnswerAt: 95_000 };
    expect(buildAssistArgs({ question: "q" }, context({ transcript, marks })).delivered).toBe(false);
    expect(buildAssistArgs({ question: "q" }, context({ transcript, marks, now: 156_000 })).delivered).toBe(true);
  });
});

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

function harness(reply: (c: Call) => unknown = () => "the answer") {
  const calls: Call[] = [];
  const emitted: [string, unknown][] = [];
  const question = "typed question";
  const bridge = {
    invoke: async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push({ cmd, args });
      return (await reply({ cmd, args })) as T;
    },
    emit: async (event: string, payload?: unknown) => {
      emitted.push([event, payload]);
    },
  };
  const pane = new AnswerPane({ bridge, context: () => context(), questionBox: () => question });
  return {
    pane,
    calls,
    emitted,
    bridge,
    generated: () => calls.filter((c) => c.cmd === "assist_generate").map((c) => c.args.args as Record<string, unknown>),
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

describe("requestAnswer", () => {
  it("asks with the question box and the preference answer mode, seeds the windows, and returns the text", async () => {
    const h = harness();
    const text = await h.pane.requestAnswer({ manual: true });
    expect(text).toBe("the answer");
    const [args] = h.generated();
    expect(args).toMatchObject({ question: "typed question", answerMode: "technical", manual: true, prefetch: false });
    expect(h.emitted).toEqual([["answer-seed", ""]]);
    // The command's return leaves the status to the answer events.
    expect(h.pane.status).toBe("streaming");
  });

  it.each([
    ["a blank question", "   ", false],
    ["an answer already streaming", "q", true],
  ])("sends nothing for %s", async (_, question, streaming) => {
    const gate = deferred<unknown>();
    const h = harness(() => gate.promise);
    if (streaming) void h.pane.requestAnswer({ question: "first" });
    const before = h.calls.length;
    expect(await h.pane.requestAnswer({ question })).toBe("");
    expect(h.calls.length).toBe(before);
    gate.resolve("x");
  });

  it("a silent request sends no seed to the overlay", async () => {
    const h = harness();
    await h.pane.requestAnswer({ question: "prep", silent: true, answerMode: null, preferDeep: true });
    expect(h.emitted).toEqual([]);
    expect(h.generated()[0]).toMatchObject({ silent: true, answerMode: null, preferDeep: true, solveContext: "" });
  });

  it("a failure shows its text and returns the empty text", async () => {
    const h = harness(() => Promise.reject("no backend could answer — x"));
    expect(await h.pane.requestAnswer()).toBe("");
    expect(h.pane.state).toMatchObject({ status: "error", error: "no backend could answer — x" });
  });

  it("waiters settle from the request's own result, not from another answer ending first", async () => {
    const gate = deferred<unknown>();
    const h = harness(() => gate.promise);
    const first = h.pane.nextAnswer();
    const second = h.pane.nextAnswer();
    const request = h.pane.requestAnswer({ question: "prep pack", silent: true });
    // A revealed answer finishes meanwhile.
    h.pane.onStarted({ backend: "cache", provider: "p", model: "m", question: "other" });
    h.pane.onToken("someone else's answer");
    h.pane.onDone({ latency_ms: 0, backend: "cache", provider: "p", model: "m", question: "other" });
    gate.resolve("the pack");
    expect(await request).toBe("the pack");
    expect(await Promise.all([first, second])).toEqual(["the pack", "the pack"]);
    // A refused request settles its waiter with the empty text instead of leaving it hanging.
    const refused = h.pane.nextAnswer();
    await h.pane.requestAnswer({ question: " " });
    expect(await refused).toBe("");
  });
});

describe("answer events", () => {
  it("started, tokens and done fill the pane; started clears what was streamed before", async () => {
    const h = harness();
    const statuses: string[] = [];
    h.pane.onStatus((s) => statuses.push(s));
    await h.pane.requestAnswer({ question: "q" });
    h.pane.onStarted({ backend: "local", provider: "ollama", model: "qwen", question: "q" });
    h.pane.onToken("Hel");
    h.pane.onToken("lo");
    expect(h.pane.streamed).toBe("Hello");
    h.pane.onDone({ latency_ms: 812, backend: "local", provider: "ollama", model: "qwen", question: "q" });
    expect(shown(h.pane)).toEqual({
      text: "Hello",
      status: "done",
      latency: 812,
      cutShort: false,
      backend: { backend: "local", provider: "ollama", model: "qwen", question: "q" },
      error: null,
    });
    h.pane.onStarted({ backend: "cloud", provider: "groq", model: "m", question: "q2" });
    expect(h.pane.streamed).toBe("");
    expect(statuses).toEqual(["streaming", "done"]);
  });

  it("an error event sets the error and the status", () => {
    const h = harness();
    h.pane.onError("provider error: 401");
    expect(h.pane.state).toMatchObject({ status: "error", error: "provider error: 401" });
  });

  it("while suppressed, none of the four events changes the pane", () => {
    const h = harness();
    h.pane.suppressAnswerEvents = true;
    const before = h.pane.state;
    h.pane.onStarted({ backend: "cloud" });
    h.pane.onToken("x");
    h.pane.onDone({ latency_ms: 1 });
    h.pane.onError("boom");
    expect(h.pane.state).toBe(before);
    expect(h.pane.streamed).toBe("");
  });

  it("cancel ignores a failing command; reset returns to the empty idle pane", async () => {
    const h = harness((c) => (c.cmd === "assist_cancel" ? Promise.reject("gone") : "a"));
    h.pane.cancel();
    await Promise.resolve();
    expect(h.calls.map((c) => c.cmd)).toEqual(["assist_cancel"]);
    h.pane.onToken("partial");
    h.pane.onError("x");
    h.pane.reset();
    expect(shown(h.pane)).toEqual({ text: "", status: "idle", latency: null, cutShort: false, backend: null, error: null });
  });
});

describe("a stored answer shown from History", () => {
  it("replaces the pane as a finished answer, but never while one streams", async () => {
    const h = harness();
    h.pane.onError("provider error: 401");
    expect(h.pane.showStored("Stored answer.")).toBe(true);
    expect(shown(h.pane)).toEqual({ text: "Stored answer.", status: "done", latency: null, cutShort: false, backend: null, error: null });
    void h.pane.requestAnswer({ question: "q" });
    h.pane.onToken("live");
    expect(h.pane.showStored("Other.")).toBe(false);
    expect(h.pane.state).toMatchObject({ text: "live", status: "streaming" });
  });
});

describe("generateHidden", () => {
  it("asks for the no-event route and returns the text", async () => {
    const h = harness(() => "code");
    expect(await generateHidden(h.bridge, { question: "q", silent: true })).toBe("code");
    expect(h.generated()).toEqual([{ question: "q", silent: true, prefetch: true }]);
  });
});
