import { useEffect, useState } from "preact/hooks";
import { fieldValue } from "../frame/fields";
import { useStore } from "../frame/store";
import { useWindowPrefs } from "../frame/windowPrefs";
import type { LiveSession } from "../session/live";
import { MOCK_QUESTIONS, clockText, deliveryMetrics, metricsLine } from "./coach";
import type { Practice } from "./practice";

interface Props {
  practice: Practice;
  live: LiveSession;
  now: () => number;
}

// Seconds since the question was shown, recounted every second while it is set.
function useElapsed(shownAt: number | null, now: () => number): number {
  const [secs, setSecs] = useState(0);
  useEffect(() => {
    setSecs(0);
    if (shownAt === null) return;
    const id = setInterval(() => setSecs(Math.round((now() - shownAt) / 1_000)), 1_000);
    return () => clearInterval(id);
  }, [shownAt]);
  return secs;
}

export function PracticeTab({ practice, live, now }: Props) {
  const { t } = useWindowPrefs();
  const s = useStore(practice);
  const streaming = useStore(live.pane).status === "streaming";
  const elapsed = useElapsed(s.shownAt, now);
  const mock = s.mock;
  const turns = mock?.turns.length ?? 0;

  return (
    <section class="practice">
      <h1 class="panel-h">{t("Practice")}</h1>
      <p class="muted">
        Tolm plays interviewer: one-off question or a {MOCK_QUESTIONS}-question mock tailored to your resume/JD. Answer
        by typing or speaking — coaching per answer, an overall debrief at the end.
      </p>
      <div class="controls">
        {!mock ? (
          <>
            <button class="btn" data-action="practice-new" disabled={streaming} onClick={() => void practice.askPracticeQuestion()}>
              New question
            </button>
            <button class="btn btn--primary" data-action="mock-start" disabled={streaming} onClick={() => void practice.startMock()}>
              Start mock ({MOCK_QUESTIONS} questions)
            </button>
          </>
        ) : (
          <>
            <span data-mock-counter>
              Question {Math.min(turns + 1, mock.total)}/{mock.total}
            </span>
            {!streaming && turns < mock.total && (s.feedbackGiven || !s.question) && (
              <button class="btn btn--primary" data-action="mock-next" onClick={() => void practice.askNext()}>
                {s.feedbackGiven ? "Next question" : "Ask question"}
              </button>
            )}
            {!streaming && s.feedbackGiven && (
              <button class="btn" data-action="mock-finish" onClick={() => practice.finishMock()}>
                Finish — overall feedback
              </button>
            )}
            <button class="btn" data-action="mock-end" onClick={() => practice.endMock()}>
              End mock
            </button>
          </>
        )}
      </div>
      {s.question && (
        <>
          <p class="practice-q">
            {s.question}
            {s.shownAt !== null && ` ⏱ ${clockText(elapsed)}`}
          </p>
          <textarea
            class="q"
            rows={3}
            aria-label="Your practice answer"
            placeholder="Type your answer — or speak it while listening, then pull it in."
            value={s.answer}
            onInput={(e) => practice.setAnswer(fieldValue(e))}
          />
          {s.answer.trim() && (
            <p class="muted" data-practice-metrics>
              {metricsLine(deliveryMetrics(s.answer, s.spokenMs), s.coverage)}
            </p>
          )}
          <div class="controls">
            <button class="btn" data-action="practice-spoken" onClick={() => practice.useSpokenAnswer()}>
              Use my spoken answer
            </button>
            <button
              class="btn btn--primary"
              data-action="practice-feedback"
              disabled={!s.answer.trim() || streaming || s.feedbackGiven}
              onClick={() => void practice.getFeedback()}
            >
              Get feedback
            </button>
          </div>
        </>
      )}
    </section>
  );
}
