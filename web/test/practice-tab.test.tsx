// @vitest-environment happy-dom
import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it } from "vitest";
import { defaultPrefs } from "../src/frame/prefs";
import { Practice } from "../src/practice/practice";
import { PracticeTab } from "../src/practice/PracticeTab";
import { LiveSession } from "../src/session/live";
import { fakeBridge } from "./support/fakeBridge";
import { root } from "./support/root";
import { withPrefs } from "./support/windowPrefs";

// The tab over a real session and practice store; assist_generate replies at once, and the test
// sends each answer's events.
function mount(coverage: unknown = null) {
  const { bridge } = fakeBridge({ assist_generate: () => "reply", jd_coverage: () => coverage });
  const prefs = defaultPrefs();
  const live = new LiveSession({ bridge, now: () => 0, prefs: () => prefs, updatePrefs: () => {} });
  const practice = new Practice({ bridge, pane: live.pane, prefs: () => prefs, transcript: () => [], now: () => 0 });
  act(() => render(withPrefs(prefs, <PracticeTab practice={practice} live={live} now={() => 0} />), root));
  const answer = (text: string) =>
    act(() => {
      live.pane.onStarted({});
      live.pane.onToken(text);
      live.pane.onDone({ latency_ms: 1 });
    });
  return { live, practice, answer };
}

const buttons = () => [...root.querySelectorAll("button")].map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? " (disabled)" : ""}`);
const text = (sel: string) => root.querySelector(sel)?.textContent ?? null;
const type = (value: string) =>
  act(() => {
    const box = root.querySelector("textarea")!;
    box.value = value;
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });

describe("the Practice tab", () => {
  it("offers a question or a mock, both disabled while an answer streams", async () => {
    const { live } = mount();
    expect(text("h1")).toBe("Practice");
    expect(text("p.muted")).toBe(
      "Tolm plays interviewer: one-off question or a 5-question mock tailored to your resume/JD. Answer by typing or speaking — coaching per answer, an overall debrief at the end.",
    );
    expect(buttons()).toEqual(["New question", "Start mock (5 questions)"]);
    await act(() => {
      void live.pane.requestAnswer({ question: "elsewhere" });
    });
    expect(buttons()).toEqual(["New question (disabled)", "Start mock (5 questions) (disabled)"]);
  });

  it("walks a mock: ask, answer with its measures, feedback, then next or finish", async () => {
    const { practice, answer } = mount({ matched: ["Go"], missed: ["Kafka", "gRPC"] });
    await act(() => practice.startMock());
    expect(text("[data-mock-counter]")).toBe("Question 1/5");
    // Streaming the question: only End mock.
    expect(buttons()).toEqual(["End mock"]);
    answer("Why Go?");
    expect(text(".practice-q")).toBe("Why Go? ⏱ 0:00");
    expect(root.querySelector("textarea")?.getAttribute("aria-label")).toBe("Your practice answer");
    expect(root.querySelector("textarea")?.getAttribute("placeholder")).toBe(
      "Type your answer — or speak it while listening, then pull it in.",
    );
    expect(buttons()).toEqual(["End mock", "Use my spoken answer", "Get feedback (disabled)"]);
    type("Um it is fast");
    expect(text("[data-practice-metrics]")).toBe("4 words · 1 fillers");
    expect(buttons()).toEqual(["End mock", "Use my spoken answer", "Get feedback"]);

    await act(() => practice.getFeedback());
    answer("Score: 6/10");
    expect(text("[data-practice-metrics]")).toBe("4 words · 1 fillers · JD keywords 1/3");
    expect(text("[data-mock-counter]")).toBe("Question 2/5");
    expect(buttons()).toEqual([
      "Next question",
      "Finish — overall feedback",
      "End mock",
      "Use my spoken answer",
      "Get feedback (disabled)",
    ]);

    // The next question: finishing is offered again only after its feedback.
    await act(() => practice.askNext());
    answer("Why gRPC?");
    expect(buttons()).toEqual(["End mock", "Use my spoken answer", "Get feedback (disabled)"]);
    act(() => practice.endMock());
    expect(buttons()).toEqual(["New question", "Start mock (5 questions)"]);
    expect(root.querySelector(".practice-q")).toBeNull();
  });
});
