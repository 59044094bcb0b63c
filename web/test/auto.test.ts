import { describe, expect, it } from "vitest";
import {
  FollowUpCache,
  evaluate,
  followUpPrompt,
  gather,
  interviewerLinePending,
  predictedQuestions,
  questionSimilarity,
  stillQuiet,
  type AutoDecision,
  type AutoSnapshot,
} from "../src/session/auto";
import { initialSpeech, type SpeechState, type TranscriptEvent } from "../src/session/transcript";

const ev = (channel: string, text: string, ts: number, kind = "final"): TranscriptEvent => ({
  channel,
  text,
  kind,
  ts_ms: ts,
  end_ms: ts + 1_000,
});
const I = (text: string, ts: number, kind = "final") => ev("interviewer", text, ts, kind);
const C = (text: string, ts: number) => ev("candidate", text, ts);

// The clock of these cases: the wall clock stands at NOW; the last answer, unless a case says
// otherwise, was long ago; the interviewer went quiet at `endedAtWall`.
const NOW = 100_000;
const quietSince = (wall: number, lastStartTs = 0): SpeechState => ({ active: false, endedAtWall: wall, lastStartTs, seq: 1, lineDue: false });

function snap(over: Partial<AutoSnapshot> & { lastAnswerAt?: number; answeredUpTo?: number } = {}): AutoSnapshot {
  const { lastAnswerAt = 0, answeredUpTo = -1, ...rest } = over;
  return {
    autoAnswer: true,
    listening: true,
    transcript: [I("what is a mutex?", 5_000)],
    marks: { answeredUpTo, prevAnsweredUpTo: -1, lastAnswerAt },
    speech: quietSince(NOW),
    ...rest,
  };
}

describe("the automatic answer's decision", () => {
  it.each<[string, AutoSnapshot, AutoDecision]>([
    ["a question answers 250 ms after the interviewer went quiet", snap(), { kind: "arm", delay: 250, lineEnd: 6_000 }],
    [
      "the pause counts from the moment of quiet: 100 ms of it passed",
      snap({ speech: quietSince(NOW - 100) }),
      { kind: "arm", delay: 150, lineEnd: 6_000 },
    ],
    ["a pause longer than the wait answers at once", snap({ speech: quietSince(NOW - 5_000) }), { kind: "arm", delay: 0, lineEnd: 6_000 }],
    [
      "within 25 s of the last answer the wait is at least 2,000 ms",
      snap({ lastAnswerAt: NOW - 24_999 }),
      { kind: "arm", delay: 2_000, lineEnd: 6_000 },
    ],
    ["25 s after the last answer the floor is gone", snap({ lastAnswerAt: NOW - 25_000 }), { kind: "arm", delay: 250, lineEnd: 6_000 }],
    [
      "no end of speech seen since Listen: 1,200 ms whatever the punctuation",
      snap({ speech: initialSpeech() }),
      { kind: "arm", delay: 1_200, lineEnd: 6_000 },
    ],
    [
      "a request without '?' waits 500 ms",
      snap({ transcript: [I("Right. So explain the cache", 5_000)] }),
      { kind: "arm", delay: 500, lineEnd: 6_000 },
    ],
    ["a phrase ending in a function word waits for more", snap({ transcript: [I("and what about the", 5_000)] }), { kind: "unfinished" }],
    ["a statement is never answered", snap({ transcript: [I("Great, thanks.", 5_000)] }), { kind: "gathering" }],
    ["switched off", snap({ autoAnswer: false }), { kind: "off" }],
    ["not listening", snap({ listening: false }), { kind: "off" }],
    ["the newest line is answered already", snap({ answeredUpTo: 5_000 }), { kind: "answered" }],
    ["only the candidate spoke", snap({ transcript: [C("what is a mutex?", 5_000)] }), { kind: "answered" }],
    ["a partial does not count", snap({ transcript: [I("what is a mutex?", 5_000, "partial")] }), { kind: "answered" }],
    [
      "a repeat of an answered line is absorbed",
      snap({ transcript: [I("What is a mutex?", 5_000), I("what is a MUTEX", 9_000)], answeredUpTo: 5_000 }),
      { kind: "absorb", answeredUpTo: 9_000 },
    ],
    [
      "a repeat next to a fresh line answers the fresh one",
      snap({
        transcript: [I("What is a mutex?", 5_000), I("what is a mutex", 9_000), I("and a semaphore?", 10_000)],
        answeredUpTo: 5_000,
      }),
      { kind: "arm", delay: 250, lineEnd: 11_000 },
    ],
    [
      "talking on after a '?' 8 s after the last answer answers at once",
      snap({ speech: { active: true, endedAtWall: NOW - 500, lastStartTs: 6_500, seq: 2, lineDue: false }, lastAnswerAt: NOW - 8_000 }),
      { kind: "trigger" },
    ],
    [
      "talking on within 8 s of the last answer waits",
      snap({ speech: { active: true, endedAtWall: NOW - 500, lastStartTs: 6_500, seq: 2, lineDue: false }, lastAnswerAt: NOW - 7_999 }),
      { kind: "talking" },
    ],
    [
      "talking on without a '?' waits",
      snap({
        transcript: [I("tell me about your team", 5_000)],
        speech: { active: true, endedAtWall: NOW - 500, lastStartTs: 6_500, seq: 2, lineDue: false },
      }),
      { kind: "talking" },
    ],
    [
      "speech that started again after the line counts as talking",
      snap({ speech: quietSince(NOW, 6_251) }),
      { kind: "trigger" },
    ],
    ["speech within the 250 ms margin does not", snap({ speech: quietSince(NOW, 6_250) }), { kind: "arm", delay: 250, lineEnd: 6_000 }],
  ])("%s", (_name, s, want) => {
    expect(evaluate(s, NOW)).toEqual(want);
  });

  it("the timer fires only while the interviewer stays quiet after the line", () => {
    expect(stillQuiet(quietSince(NOW, 6_250), 6_000)).toBe(true);
    expect(stillQuiet(quietSince(NOW, 6_251), 6_000)).toBe(false);
    expect(stillQuiet({ ...quietSince(NOW), active: true }, 6_000)).toBe(false);
  });
});

describe("an interviewer's line still on its way", () => {
  const line = [C("I built the queue.", 1_000), I("how does it scale?", 5_000)];
  it.each<[string, TranscriptEvent[], SpeechState, boolean]>([
    ["nothing heard since Listen", [], initialSpeech(), false],
    ["the interviewer is talking", line, { ...quietSince(NOW, 9_000), active: true }, true],
    ["they went quiet and the line has not come", line, { ...quietSince(NOW, 9_000), lineDue: true }, true],
    ["their line came after they went quiet", line, quietSince(NOW, 5_100), false],
    ["speech inside the newest line's span", line, quietSince(NOW, 6_000), false],
    ["speech after the newest line's end: an earlier line came late", line, quietSince(NOW, 6_100), true],
    ["speech with no interviewer line at all", [C("hi there", 1_000)], quietSince(NOW, 2_100), true],
  ])("%s", (_name, list, speech, want) => {
    expect(interviewerLinePending(list, speech)).toBe(want);
  });
});

describe("gathering the lines an answer covers", () => {
  const marks = { answeredUpTo: 2_000, prevAnsweredUpTo: -1, lastAnswerAt: 5 };
  it.each<[string, TranscriptEvent[], { text: string; start: number; answeredUpTo: number } | null]>([
    [
      "every interviewer line since the last answer",
      [I("old", 2_000), I("Tell me", 3_000), C("hm", 3_500), I("about Rust?", 4_000)],
      { text: "Tell me about Rust?", start: 3_000, answeredUpTo: 4_000 },
    ],
    [
      "at most 90 s back from the newest line",
      [I("far back", 3_000), I("still in", 4_000), I("last?", 94_000)],
      { text: "still in last?", start: 4_000, answeredUpTo: 94_000 },
    ],
    [
      "nothing new: the newest line's last 25 s again",
      [I("first", 1_000), I("second", 2_000)],
      { text: "first second", start: 2_000, answeredUpTo: 2_000 },
    ],
    ["without interviewer lines, the candidate's", [C("my own words", 6_000)], { text: "my own words", start: 6_000, answeredUpTo: 6_000 }],
    ["nothing final: nothing to gather", [I("partial", 6_000, "partial")], null],
  ])("%s", (_name, list, want) => {
    const g = gather(list, marks, 77);
    if (want === null) return expect(g).toBeNull();
    expect(g).toEqual({
      text: want.text,
      start: want.start,
      marks: { answeredUpTo: want.answeredUpTo, prevAnsweredUpTo: 2_000, lastAnswerAt: 77 },
    });
  });
});

describe("follow-ups answered in advance", () => {
  it.each<[string, string, number]>([
    ["same content words", "What is FastAPI?", 1],
    ["stop words and short words do not count", "Can you tell me what FastAPI is?", 1],
    ["half the words shared", "FastAPI routing", 0.5],
    ["nothing shared", "Why Rust?", 0],
    ["only stop words", "what is it?", 0],
  ])("similarity: %s", (_name, other, want) => {
    expect(questionSimilarity("what is fastapi", other)).toBeCloseTo(want);
  });

  it("takes the best match of at least 0.5 and removes it; a later entry wins a tie", () => {
    const c = new FollowUpCache();
    const put = (q: string, answer: string) => c.put(q.toLowerCase(), { question: q, answer, provider: "p", model: "" });
    put("FastAPI routing details", "first");
    put("FastAPI routing speed", "second");
    put("Postgres indexes", "third");
    expect(c.take("Rust ownership")).toBeNull();
    // "FastAPI routing" shares 2 of 3 words with both: the newer one wins.
    expect(c.take("FastAPI routing")?.answer).toBe("second");
    expect(c.size).toBe(2);
    expect(c.take("FastAPI routing")?.answer).toBe("first");
    expect(c.take("FastAPI routing")).toBeNull();
  });

  it("a 13th entry evicts the oldest", () => {
    const c = new FollowUpCache();
    for (let i = 1; i <= 13; i++) c.put(`k${i}`, { question: `q${i}?`, answer: "a", provider: "p", model: "m" });
    expect(c.size).toBe(12);
    expect(c.has("k1")).toBe(false);
    expect(c.questions()[0]).toBe("q2?");
    expect(c.questions().at(-1)).toBe("q13?");
  });

  it("reads the predicted questions of a reply", () => {
    const reply = [
      "1. What is FastAPI?",
      "- Why?",
      "2) How does it compare to Flask?",
      "   * [x] not a question",
      "3. How do you scale it?",
    ].join("\n");
    expect(predictedQuestions(reply, () => false)).toEqual(["What is FastAPI?", "How does it compare to Flask?"]);
    // A question already cached is skipped, and the next usable one taken.
    expect(predictedQuestions(reply, (k) => k === "what is fastapi")).toEqual([
      "How does it compare to Flask?",
      "How do you scale it?",
    ]);
  });

  it("the prediction request quotes the question and answer as data, cut to 500 and 1,500 characters", () => {
    const p = followUpPrompt("Q".repeat(600), "A".repeat(2_000));
    expect(p).toContain(`The interviewer asked:\n<<<\n${"Q".repeat(500)}\n>>>\nThe candidate answered:\n<<<\n${"A".repeat(1_500)}\n>>>\n\n`);
    expect(p).toContain("List the 3 single most likely follow-up questions");
    expect(p).toContain('"What is FastAPI?"');
    expect(p.endsWith("One question per line. No numbering, no answers, no preamble.")).toBe(true);
  });
});
