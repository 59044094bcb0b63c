import { describe, expect, it } from "vitest";
import {
  answerDelay,
  applyInterviewerLine,
  applySpeechActivity,
  conversationPairs,
  fileName,
  initialSpeech,
  isDelivered,
  latestQuestionLine,
  looksComplete,
  looksLikeQuestion,
  mergeTranscript,
  normalizeText,
  recentLines,
  recentText,
  type TranscriptEvent,
} from "../src/session/transcript";

const ev = (channel: string, text: string, ts: number, kind = "final"): TranscriptEvent => ({
  channel,
  text,
  kind,
  ts_ms: ts,
  end_ms: ts + 500,
});
const I = (text: string, ts: number, kind = "final") => ev("interviewer", text, ts, kind);
const C = (text: string, ts: number, kind = "final") => ev("candidate", text, ts, kind);
const fold = (events: TranscriptEvent[]) => events.reduce<TranscriptEvent[]>(mergeTranscript, []);

describe("mergeTranscript", () => {
  it.each<[string, TranscriptEvent[], string[]]>([
    ["a final replaces its partial in place", [I("tell", 0, "partial"), I("tell me", 0)], ["interviewer:tell me:final"]],
    [
      "a partial is replaced even past the other channel's lines",
      [C("I wo", 100, "partial"), I("next question", 200), C("I worked there", 100)],
      ["candidate:I worked there:final", "interviewer:next question:final"],
    ],
    ["two finals of one channel are both kept", [I("one", 0), I("two", 900)], ["interviewer:one:final", "interviewer:two:final"]],
    [
      "a newer partial replaces an older partial",
      [I("wh", 0, "partial"), I("what", 0, "partial")],
      ["interviewer:what:partial"],
    ],
    [
      "a partial after a final is appended",
      [I("one", 0), I("tw", 900, "partial")],
      ["interviewer:one:final", "interviewer:tw:partial"],
    ],
  ])("%s", (_, events, expected) => {
    expect(fold(events).map((e) => `${e.channel}:${e.text}:${e.kind}`)).toEqual(expected);
  });

  it("returns a new list and leaves the old one alone", () => {
    const before = [I("x", 0, "partial")];
    const after = mergeTranscript(before, I("xy", 0));
    expect(before[0].text).toBe("x");
    expect(after).not.toBe(before);
  });
});

describe("line picking", () => {
  const list = [I("old", 0), I("first part", 10_000), C("me", 20_000), I("second part", 30_000), I("half", 31_000, "partial")];

  it("latestQuestionLine prefers the interviewer's newest final, else any final, else none", () => {
    expect(latestQuestionLine(list)?.text).toBe("second part");
    expect(latestQuestionLine([C("only me", 0), I("p", 5, "partial")])?.text).toBe("only me");
    expect(latestQuestionLine([I("p", 5, "partial")])).toBeNull();
  });

  it("the line window holds the channel's finals of the last 25 s, the line itself included", () => {
    const line = list[3];
    expect(recentLines(list, line).map((e) => e.text)).toEqual(["first part", "second part"]);
    expect(recentText(list, line)).toBe("first part second part");
    // Exactly 25 s back is still inside.
    expect(recentText([I("a", 5_000), I("b", 30_000)], I("b", 30_000))).toBe("a b");
  });
});

describe("conversationPairs", () => {
  it("merges runs into blocks and pairs interviewer blocks with the candidate block after them", () => {
    const list = [I("q1a", 0), I("q1b", 1), C("a1", 2), I("q2", 3), C("a2a", 4), C("a2b", 5), C("skip", 6, "partial")];
    expect(conversationPairs(list, Infinity)).toEqual([
      { question: "q1a q1b", answer: "a1" },
      { question: "q2", answer: "a2a a2b" },
    ]);
    // The cut excludes lines at or after it.
    expect(conversationPairs(list, 4)).toEqual([{ question: "q1a q1b", answer: "a1" }]);
  });

  it("keeps the last four pairs", () => {
    const list = [0, 1, 2, 3, 4, 5].flatMap((n) => [I(`q${n}`, n * 10), C(`a${n}`, n * 10 + 5)]);
    expect(conversationPairs(list, Infinity).map((p) => p.question)).toEqual(["q2", "q3", "q4", "q5"]);
  });
});

describe("text rules", () => {
  it.each([
    ["  Hello, World!  ", "hello world"],
    ["What's O(n^2)?", "what s o n 2"],
    ["", ""],
  ])("normalizeText(%j) is %j", (text, out) => expect(normalizeText(text)).toBe(out));

  it.each<[string, boolean]>([
    ["why?", false],
    ["tell me about your team", true],
    ["so lets begin now", true],
    ["so let's begin now", true],
    ["anyhow the weather", false],
    ["a toolkit_what thing", false],
    ["Is there a faster way", true],
    ["can  you do it", false],
    ["nice weather today?", true],
  ])("looksLikeQuestion(%j) is %s", (text, out) => expect(looksLikeQuestion(text)).toBe(out));

  it.each<[string, boolean]>([
    ["tell me about", false],
    ["tell me about it", false],
    ["tell me about caching", true],
    ["42", true],
    ["   ", false],
    ["and then the.", true],
    ["what's your", false],
  ])("looksComplete(%j) is %s", (text, out) => expect(looksComplete(text)).toBe(out));

  it.each<[string, number]>([
    ["what is a mutex?", 250],
    ["Right. So explain the cache", 500],
    ["Okay, so now walk me through it.", 500],
    ["I see.", 900],
    ["your last project", 2_500],
    ["and then the", Infinity],
    ["Fine. Explaining things is hard", 2_500],
  ])("answerDelay(%j) is %d", (text, out) => expect(answerDelay(text)).toBe(out));
});

describe("isDelivered", () => {
  // Each case is decided by the rule named; the earlier rules do not apply to it.
  it.each<[string, TranscriptEvent[], number, number, boolean]>([
    ["1: a candidate final after the mark", [I("q", 10_000), C("a", 12_000)], 5_000, 1_000, true],
    ["1: a candidate partial does not count", [I("q", 10_000), C("a", 12_000, "partial")], 5_000, 1_000, false],
    ["2: more than 60 s since the last answer", [I("q", 10_000)], 5_000, 60_001, true],
    ["3: no earlier answer", [I("q", 10_000)], -1, 1_000, true],
    ["4: the next interviewer line starts over 25 s after the mark", [I("q", 40_001)], 15_000, 1_000, true],
    ["4: no interviewer line after the mark", [I("q", 1_000)], 15_000, 1_000, true],
    ["5: otherwise not delivered", [I("old", 1_000), I("q", 15_000)], 5_000, 5_000, false],
  ])("%s", (_, list, mark, elapsed, out) => expect(isDelivered(list, mark, elapsed)).toBe(out));
});

describe("speech state", () => {
  it("start keeps the end time, end keeps the start time, every event bumps the counter", () => {
    let s = initialSpeech();
    s = applySpeechActivity(s, { active: true, ts_ms: 1200 }, 50);
    expect(s).toEqual({ active: true, endedAtWall: 0, lastStartTs: 1200, seq: 1, lineDue: false });
    s = applySpeechActivity(s, { active: false, ts_ms: 3000 }, 9000);
    expect(s).toEqual({ active: false, endedAtWall: 9000, lastStartTs: 1200, seq: 2, lineDue: true });
    // The interviewer's line of that speech arrives.
    s = applyInterviewerLine(s);
    expect(s).toEqual({ active: false, endedAtWall: 9000, lastStartTs: 1200, seq: 2, lineDue: false });
  });

  it.each([
    ["/m/ggml-small.en.bin", "ggml-small.en.bin"],
    ["C:\\models\\ggml-base.bin", "ggml-base.bin"],
    ["plain.bin", "plain.bin"],
  ])("fileName(%j) is %j", (path, out) => expect(fileName(path)).toBe(out));
});
