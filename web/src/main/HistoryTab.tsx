import { useRef } from "preact/hooks";
import { useStore } from "../frame/store";
import { useWindowPrefs } from "../frame/windowPrefs";
import type { LiveSession } from "../session/live";
import { answerMeta, repairNotice, sessionMeta, type HistoryModel } from "./history";

interface Props {
  history: HistoryModel;
  live: LiveSession;
}

export function HistoryTab({ history, live }: Props) {
  const { t } = useWindowPrefs();
  const h = useStore(history);
  // The block starts open; the browser's toggle event for that first state is not an opening.
  const wasOpen = useRef(true);
  return (
    <section class="history">
      <h1 class="panel-h">{t("History")}</h1>
      {h.repair && (
        <p class="hk-warn" role="status" data-store-repair>
          {repairNotice(h.repair)}
        </p>
      )}
      <details
        class="hotkeys"
        data-block="history"
        open
        onToggle={(e) => {
          const open = e.currentTarget.open;
          if (open && !wasOpen.current) void history.load();
          wasOpen.current = open;
        }}
      >
        <summary class="section-label">Sessions &amp; answers</summary>
        {h.sessions && h.sessions.length > 0 && (
          <div class="hist-item" data-sessions>
            {h.sessions.map((s) => (
              <div class="sess-row" key={s.id} data-session={s.id}>
                <button
                  class="hist-link"
                  title="Show only this session's answers below"
                  onClick={() => void history.filterBy(s.id)}
                >
                  Session #{s.id}
                </button>
                <span class="muted sess-meta">{sessionMeta(s)}</span>
                <button
                  class="hist-del"
                  data-action="delete-session"
                  title="Delete this session — its transcript and answers included"
                  onClick={() => void history.deleteSession(s)}
                >
                  delete
                </button>
              </div>
            ))}
          </div>
        )}
        {h.filter !== null && (
          <p class="muted" data-filter>
            Showing session #{h.filter} only ·{" "}
            <button class="hist-link" data-action="show-all" onClick={() => void history.load()}>
              show all
            </button>
          </p>
        )}
        {h.answers && h.answers.length === 0 && (
          <p class="muted" data-empty>
            {h.filter !== null
              ? "No answers were served in this session."
              : "No saved answers yet — they land here as you use Tolm."}
          </p>
        )}
        {h.answers?.map((a) => (
          <div class="hist-item" key={a.id} data-answer={a.id}>
            <button
              class="hist-q"
              title="Show this Q&A in the panes above"
              onClick={() => live.showStoredAnswer(a.question, a.answer)}
            >
              {a.question}
            </button>
            <div class="hist-a">{a.answer}</div>
            <div class="muted hist-meta">
              {answerMeta(a)}{" "}
              <button
                class="hist-del"
                data-action="delete-answer"
                title="Delete this answer from the store"
                onClick={() => void history.deleteAnswer(a.id)}
              >
                delete
              </button>
            </div>
          </div>
        ))}
        {h.answers && (
          <div class="controls">
            <button class="btn" data-action="export" onClick={() => void history.exportData()}>
              Export data (JSON)
            </button>
            <button class="btn btn--danger" data-action="wipe" onClick={() => void history.wipe()}>
              Delete all data
            </button>
          </div>
        )}
        {h.exportStatus !== "" && (
          <p class="muted" data-export-status>
            {h.exportStatus}
          </p>
        )}
        {h.error && (
          <p class="error" data-history-error>
            {h.error}
          </p>
        )}
      </details>
    </section>
  );
}
