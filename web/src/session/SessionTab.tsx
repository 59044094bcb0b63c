import { StreamingAnswer } from "../answer";
import { ANSWER_MODES } from "../frame/constants";
import { fieldValue } from "../frame/fields";
import { ICONS } from "../frame/icons";
import { shownError } from "../frame/errors";
import { useStore } from "../frame/store";
import { useWindowPrefs } from "../frame/windowPrefs";
import { SolveControls } from "../solve/SolveControls";
import type { SolveFlow } from "../solve/workflow";
import type { AnswerPaneState } from "./answers";
import type { LiveSession } from "./live";
import { fileName, transcriptKey } from "./transcript";

interface Props {
  live: LiveSession;
  solve?: SolveFlow;
  // The applied hotkey map, for the combinations the solve buttons name.
  hotkeys?: Readonly<Record<string, string>>;
}

const CHANNEL_NAMES: Readonly<Record<string, string>> = { interviewer: "Interviewer", candidate: "You" };

const NO_MODEL_TITLE =
  "Listen needs a speech model: Settings → Setup — models & tools downloads one, or type the path of a GGML whisper model in the box above.";
const BUSY_TITLE = "Wait — the session is still starting or stopping.";

function backendLabel(backend: string): string {
  if (backend === "cache") return "⚡ cached";
  if (backend === "local") return "💻 local";
  return "☁ cloud";
}

export function SessionTab({ live, solve, hotkeys = {} }: Props) {
  const { prefs, updatePrefs, t } = useWindowPrefs();
  const view = useStore(live);
  const pane = useStore(live.pane);
  const streaming = pane.status === "streaming";
  const combo = view.pttCombo || "the push-to-talk key";
  const Overlay = ICONS.overlay;
  const local = prefs.mode === "local";
  const noModel = !view.listening && !prefs.whisperPath.trim();
  const listenDisabled = view.busy || noModel;
  // A disabled Listen says why; the set-up rows are a few screens away.
  const listenWhy = view.busy ? BUSY_TITLE : noModel ? NO_MODEL_TITLE : undefined;
  const modelChanged = view.sessionModel !== "" && fileName(prefs.whisperPath) !== view.sessionModel;

  return (
    <section class="session">
      <div class="session-head">
        <button
          class="btn btn--mode"
          title="Toggle the always-on-top overlay (Ctrl+Shift+O)"
          onClick={() => live.toggleOverlay()}
        >
          <Overlay /> Overlay
        </button>
        {local ? (
          <span class="pill pill--local" title="Pipeline runs on-device — nothing leaves this machine">
            🔒 Local
          </span>
        ) : (
          <span class="pill pill--cloud" title="Cloud provider may be used — prompts leave this device when routed there">
            ☁ May use cloud
          </span>
        )}
      </div>

      <div class="controls">
        <input
          class="in in--url"
          aria-label="Whisper model path (GGML .bin file)"
          placeholder="Path to a GGML whisper model, e.g. ~/models/ggml-small.en.bin"
          value={prefs.whisperPath}
          disabled={view.listening}
          onInput={(e) => updatePrefs({ whisperPath: fieldValue(e) })}
        />
        <button
          class={view.listening ? "btn btn--listening" : "btn btn--primary"}
          data-action="listen"
          title={listenWhy}
          disabled={listenDisabled}
          onClick={() => void live.toggleListening()}
        >
          {view.busy ? "…" : view.listening ? t("⏹ Stop") : t("🎙 Listen")}
        </button>
        <button
          class="btn"
          data-action="end"
          title="End the interview — not just the audio. Stops listening, closes the session, and clears the transcript, the overlay chat and the model's memory of this conversation so the next one starts clean. Everything stays saved in History."
          disabled={view.busy}
          onClick={() => void live.endSession()}
        >
          {t("⏏ End session")}
        </button>
        <button
          class={view.micOpen ? "btn btn--mode-active" : "btn"}
          data-action="mic"
          aria-pressed={view.micOpen}
          title={`Your mic is muted unless you hold ${combo} or switch it always-on. The interviewer channel always stays live.`}
          onClick={() => live.toggleMic()}
        >
          {view.micOpen ? t("🎙 Mic always on") : t("🎙 Mic: push-to-talk")}
        </button>
        <button
          class={prefs.autoAnswer ? "btn btn--mode-active" : "btn"}
          data-action="auto"
          aria-pressed={prefs.autoAnswer}
          title="Auto-answer: as the interviewer's questions land, Tolm answers them automatically — no hotkey. Unanswered questions stack; the next answers when the current one finishes. Uses your routing (cloud answers cost tokens)."
          onClick={() => updatePrefs({ autoAnswer: !prefs.autoAnswer })}
        >
          {prefs.autoAnswer ? t("⚡ Auto-answer on") : t("⚡ Auto-answer off")}
        </button>
      </div>

      {view.listening && !view.micOpen && (
        <p class="muted" data-ptt>
          {view.pttDown ? <span class="pill pill--local">🎙 Mic LIVE (key held)</span> : <span class="pill pill--cloud">🔇 Mic muted</span>}{" "}
          Hold <b>{combo}</b> while speaking. Interviewer channel stays live.
        </p>
      )}
      {view.listening && view.sessionModel !== "" && (
        <p class="muted" data-session-model>
          Session model: <b>{view.sessionModel}</b>
          {modelChanged && (
            <>
              {" "}— <span class="pill pill--cloud">setting changed</span> the new model loads on the next Listen (Stop,
              then Listen again)
            </>
          )}
        </p>
      )}
      {view.sessionError && (
        <p class="error" data-session-error>
          {view.sessionError}
        </p>
      )}
      {view.listening && view.transcript.length === 0 && (
        <p class="muted">
          Listening… interviewer audio transcribes automatically; your mic is
          {view.micOpen ? " live." : ` muted unless you hold ${combo}.`}
        </p>
      )}

      {view.transcript.length > 0 && (
        <>
          <div class="transcript" aria-label="Live transcript" aria-live="polite">
            {view.transcript.map((entry) => {
              const tag = (
                <span class={`t-chan t-chan--${entry.channel}`}>{CHANNEL_NAMES[entry.channel] ?? entry.channel}</span>
              );
              return entry.kind === "final" ? (
                <button
                  key={transcriptKey(entry)}
                  class="t-line t-line--ask"
                  title="Answer this question"
                  disabled={streaming}
                  onClick={() => live.answerLine(entry)}
                >
                  {tag}
                  {entry.text}
                </button>
              ) : (
                <p key={transcriptKey(entry)} class="t-line t-line--partial">
                  {tag}
                  {entry.text}
                </p>
              );
            })}
          </div>
          <div class="controls">
            <button
              class="btn btn--primary"
              data-action="answer-latest"
              title="Answers every interviewer question since the last answer, not just the newest one"
              disabled={!live.answering.canAnswer}
              onClick={() => live.answerLatest()}
            >
              Answer
            </button>
          </div>
        </>
      )}

      <label class="field-label" for="q">
        Interview question
      </label>
      <textarea
        id="q"
        class="q"
        rows={3}
        placeholder="Paste or type the question… (Ctrl+Enter to generate)"
        value={view.question}
        onInput={(e) => live.setQuestion(fieldValue(e))}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void live.generateFromKeyboard();
          }
        }}
      />

      <div class="controls">
        {streaming ? (
          <button
            class="btn btn--primary"
            data-action="stop-answer"
            title="Stop this answer (a cut answer is shown but never cached)"
            onClick={() => live.pane.cancel()}
          >
            ⏹ Stop
          </button>
        ) : (
          <button
            class="btn btn--primary"
            data-action="generate"
            disabled={!view.question.trim()}
            onClick={() => void live.generate()}
          >
            Generate
          </button>
        )}
        {solve && <SolveControls solve={solve} streaming={streaming} hotkeys={hotkeys} />}
        <select
          class="in"
          aria-label="Answer style"
          title="Shape the answer (STAR for behavioral, etc.)"
          value={prefs.answerMode}
          onChange={(e) => updatePrefs({ answerMode: fieldValue(e) })}
        >
          {ANSWER_MODES.map((m) => (
            <option value={m.value}>{m.label}</option>
          ))}
        </select>
        {pane.backend && (
          <span class="pill pill--backend" title="Which backend served this answer">
            {/* A long model name is cut; the whole label shows over the text. */}
            <span title={`${backendLabel(pane.backend.backend)} · ${pane.backend.provider} · ${pane.backend.model}`}>
              {backendLabel(pane.backend.backend)} · {pane.backend.provider} · {pane.backend.model}
            </span>
          </span>
        )}
      </div>

      {(pane.text !== "" || streaming) && (
        <article class="answer md" aria-live="polite">
          <StreamingAnswer text={pane.answer} streaming={streaming} />
          {streaming && <span class="caret">▍</span>}
        </article>
      )}
      {pane.status === "done" && pane.latency !== null && (
        <p class="meta">{pane.cutShort ? `Cut short after ${pane.latency} ms` : `Answered in ${pane.latency} ms`}</p>
      )}
      {pane.error && <AnswerError error={pane.error} local={failedLocally(pane)} />}
      {pane.status === "idle" && pane.text === "" && (
        <p class="muted hint">Local-first by default (Ollama). Tolm suggests — you decide what to say.</p>
      )}
    </section>
  );
}

// Whether the local model server is among what failed: the answer streamed from it, or the
// failure lists its attempt ("local: ...", after "no backend could answer — " or a "; ").
function failedLocally(pane: AnswerPaneState): boolean {
  return pane.backend?.backend === "local" || /(^|\u2014 |; )local: /.test(pane.error ?? "");
}

// A failure's message, with the server's response as it came a click away. The local model
// server's tip only where that server failed: it tells nothing about a cloud endpoint.
function AnswerError({ error, local }: { error: string; local: boolean }) {
  const { prefs } = useWindowPrefs();
  const shown = shownError(error);
  return (
    <>
      <p class="error" data-answer-error>
        {shown.text}
        {local && (
          <>
            <br />
            <span class="muted">
              Tip: for the local default, run Ollama and `ollama pull {prefs.fastModel}` (+`{prefs.deepModel}`). Cloud
              providers need a saved API key.
            </span>
          </>
        )}
      </p>
      {shown.raw !== null && (
        <details class="error-raw" data-error-raw>
          <summary class="muted">Full response</summary>
          <pre>{shown.raw}</pre>
        </details>
      )}
    </>
  );
}
