import { useEffect, useRef, useState } from "preact/hooks";
import type { Invoker } from "../frame/commands";
import { SPEECH_MODELS } from "../frame/constants";
import { fieldValue } from "../frame/fields";
import type { BackupRow, Routing } from "../frame/prefs";
import { useStore } from "../frame/store";
import { useWindowPrefs } from "../frame/windowPrefs";
import { KeySlotEditor } from "./KeySlotEditor";
import { chosenSpeechModel, cloudSttHelp, localPluginNote, primaryChoices, progressText, readiness, type Provider, type SetupModel } from "./setup";

interface Props {
  setup: SetupModel;
  bridge: Invoker;
  onError: (text: string) => void;
}

// The first speech model comes by itself (Listen needs one); nothing else is fetched unasked.
export const SETUP_NOTE =
  "The default speech model downloads by itself when none is installed; every other download starts only when you click.";

const ROUTES: readonly [Routing, string][] = [
  ["local", "Local only"],
  ["auto", "Smart auto"],
  ["cloud", "Cloud only"],
];

function RouteChoice({ name, value, onChange }: { name: string; value: Routing; onChange: (r: Routing) => void }) {
  return (
    <div class="controls" role="radiogroup" aria-label={name}>
      {ROUTES.map(([route, label]) => (
        <button
          class={route === value ? "btn btn--mode btn--mode-active" : "btn btn--mode"}
          role="radio"
          aria-checked={route === value}
          data-route={route}
          onClick={() => onChange(route)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function RoutingSection({ setup, bridge, onError }: Props) {
  const { prefs, updatePrefs } = useWindowPrefs();
  useStore(setup);
  return (
    <>
      <label class="field-label">Answers</label>
      <RouteChoice name="Answer routing mode" value={prefs.mode} onChange={(mode) => updatePrefs({ mode })} />
      <label class="field-label">Transcription (speech-to-text)</label>
      <RouteChoice name="Transcription routing mode" value={prefs.sttMode} onChange={(sttMode) => updatePrefs({ sttMode })} />
      <p class="help" data-stt-help>
        {prefs.sttMode === "local"
          ? "Audio is transcribed on-device."
          : cloudSttHelp(setup.transcriber())}
      </p>
      <SetupPanel setup={setup} bridge={bridge} onError={onError} />
    </>
  );
}

function SetupPanel({ setup, bridge, onError }: Props) {
  const { prefs } = useWindowPrefs();
  const s = useStore(setup);
  const { localAnswers, missingModels, ready } = readiness(s.status, prefs);
  const details = useRef<HTMLDetailsElement>(null);
  const [choice, setChoice] = useState(() => chosenSpeechModel(prefs.whisperPath).file);
  const chosen = SPEECH_MODELS.find((m) => m.file === choice) ?? SPEECH_MODELS[0];
  // The progress line, a failure included, sits under the row of the work it is about: the
  // speech model's under the Whisper row, the local model server's under its rows below.
  const underWhisper = s.status !== null && s.progress?.task === "whisper";
  const progress = s.progress && (
    <p class={s.progress.failed ? "error" : "muted"} data-progress>
      {progressText(s.progress)}
    </p>
  );

  // Open exactly while something is missing; in between the user may open or close it.
  useEffect(() => {
    if (details.current) details.current.open = !ready;
  }, [ready]);

  return (
    <>
    <details class="hotkeys setup" ref={details} data-setup>
      <summary class="muted">
        Setup — models &amp; tools{" "}
        {ready ? (
          <span class="sum-ok" title="Everything installed">
            ✓
          </span>
        ) : (
          <span class="sum-todo" title="Something still needs a download">
            !
          </span>
        )}
      </summary>
      <p class="help">{SETUP_NOTE}</p>

      {s.status && (
        <>
          <div class="setup-row" data-row="whisper">
            <span class="field-label">Whisper</span>
            <span class="setup-cell">
              {s.status.whisper_ok ? <span class="pill pill--local">✓ installed</span> : <span class="pill pill--cloud">✗ missing</span>}{" "}
              <select
                class="in"
                aria-label="Speech model"
                title={chosen.reason}
                disabled={s.busy}
                value={choice}
                onChange={(e) => setChoice(fieldValue(e))}
              >
                {SPEECH_MODELS.map((m) => (
                  <option value={m.file} title={m.reason}>
                    {m.label}
                  </option>
                ))}
              </select>
            </span>
            {!prefs.whisperPath.includes(chosen.file) && (
              <button
                class={s.status.whisper_ok ? "btn" : "btn btn--primary"}
                data-action="download"
                title={chosen.reason}
                disabled={s.busy}
                onClick={() => void setup.download(chosen.file)}
              >
                {s.status.whisper_ok ? "⬇ Switch model" : "⬇ Download"}
              </button>
            )}
          </div>
          <p class="muted setup-why">{chosen.reason}</p>
          {underWhisper && progress}
        </>
      )}

      {s.status && localAnswers && (
        <div class="setup-row" data-row="ollama">
          <span class="field-label">Ollama</span>
          <span class="setup-cell">
            {s.status.ollama_ok ? <span class="pill pill--local">✓ running</span> : <span class="pill pill--cloud">✗ not found</span>}
          </span>
          {!s.status.ollama_ok && (
            <span class="controls">
              <button class="btn" onClick={() => bridge.invoke("open_ollama_site").catch(() => {})}>
                Install Ollama…
              </button>
              <button class="btn" data-action="recheck" disabled={s.busy} onClick={() => void setup.refreshSetup()}>
                Re-check
              </button>
            </span>
          )}
        </div>
      )}

      {s.status && localAnswers && s.status.ollama_ok && missingModels.length > 0 && (
        <div class="setup-row" data-row="models">
          <span class="field-label">Models</span>
          <span class="setup-cell">
            <span class="pill pill--cloud">✗ not pulled</span>
          </span>
          <span class="controls">
            {missingModels.map((m) => (
              <button class="btn btn--primary" data-pull={m} disabled={s.busy} onClick={() => void setup.pull(m)}>
                ⬇ Pull {m}
              </button>
            ))}
          </span>
        </div>
      )}

      {!underWhisper && progress}
      {ready && <p class="muted">Everything needed is installed. You're ready to Listen.</p>}

      {prefs.mode !== "cloud" && <LocalRow />}
      {prefs.mode !== "local" && (
        <CloudRows providers={s.providers} known={s.known} bridge={bridge} onError={onError} />
      )}

      {s.pluginErrors.length > 0 && (
        <p class="error" data-plugin-errors>
          ⚠ Provider plugin rejected — fix the manifest and Refresh (Persona section): {s.pluginErrors.join(" · ")}
        </p>
      )}
    </details>
    {/* Outside the block: it closes itself once everything is installed, and a local plug-in
        still needs the routing this note explains. */}
    {s.localPlugins.map((p) => (
      <p class="muted" data-plugin-note={p.id}>
        ℹ {localPluginNote(p)}
      </p>
    ))}
    </>
  );
}

function LocalRow() {
  const { prefs, updatePrefs } = useWindowPrefs();
  return (
    <div class="setup-row setup-row--sep" data-row="local">
      <span class="field-label">Local</span>
      <span class="setup-cell controls">
        <input
          class="in in--url"
          aria-label="Local endpoint base URL"
          title="Any OpenAI-compatible local endpoint (Ollama, LM Studio…)"
          value={prefs.baseUrl}
          onInput={(e) => updatePrefs({ baseUrl: fieldValue(e) })}
        />
        <input
          class="in in--model"
          aria-label="Fast local model (light questions)"
          title="Small model for light questions — speed first"
          value={prefs.fastModel}
          onInput={(e) => updatePrefs({ fastModel: fieldValue(e) })}
        />
        <input
          class="in in--model"
          aria-label="Deep local model (code and complex questions)"
          title="Bigger model for code/complex questions"
          value={prefs.deepModel}
          onInput={(e) => updatePrefs({ deepModel: fieldValue(e) })}
        />
      </span>
    </div>
  );
}

interface CloudProps extends Omit<Props, "setup"> {
  providers: Provider[];
  known: Provider[];
}

function placeholderOf(providers: Provider[], id: string): string {
  return providers.find((p) => p.id === id)?.default_model || "model";
}

function CloudRows({ providers, known, bridge, onError }: CloudProps) {
  const { prefs, updatePrefs } = useWindowPrefs();
  const primary = primaryChoices(providers, known, prefs.cloudProvider);
  const backups = prefs.cloudBackups;
  const setBackups = (rows: BackupRow[]) => updatePrefs({ cloudBackups: rows });
  const eligible = providers.filter((p) => p.id !== "ollama" && p.id !== prefs.cloudProvider);

  return (
    <>
      <div class="setup-row setup-row--sep" data-row="cloud">
        <span class="field-label">Cloud</span>
        <span class="setup-cell controls">
          <select
            class="in"
            aria-label="Cloud provider"
            value={prefs.cloudProvider}
            onChange={(e) => updatePrefs({ cloudProvider: fieldValue(e), cloudModel: "" })}
          >
            {primary.map((p) => (
              <option value={p.id}>{p.name}</option>
            ))}
          </select>
          <input
            class="in in--model"
            aria-label="Cloud model (blank = provider default)"
            placeholder={placeholderOf(primary, prefs.cloudProvider)}
            value={prefs.cloudModel}
            onInput={(e) => updatePrefs({ cloudModel: fieldValue(e) })}
          />
          <KeySlotEditor bridge={bridge} provider={prefs.cloudProvider} onError={onError} />
        </span>
      </div>
      {backups.map((row, i) => {
        const taken = new Set(backups.filter((_, j) => j !== i).map((r) => r.provider));
        const choices = eligible.filter((p) => !taken.has(p.id));
        const change = (next: BackupRow) => setBackups(backups.map((r, j) => (j === i ? next : r)));
        return (
          <div class="setup-row" data-row="backup" data-backup={i}>
            <span class="field-label">Backup {i + 1}</span>
            <span class="setup-cell controls">
              <select
                class="in"
                aria-label="Backup cloud provider (tried when the primary is rate-limited or down)"
                title="Tried in order when the primary provider is rate-limited or down, before falling back to the local model"
                value={row.provider}
                onChange={(e) => change({ ...row, provider: fieldValue(e), model: "" })}
              >
                <option value="">choose…</option>
                {choices.map((p) => (
                  <option value={p.id}>{p.name}</option>
                ))}
              </select>
              {row.provider !== "" && (
                <>
                  <input
                    class="in in--model"
                    aria-label="Backup cloud model (blank = provider default)"
                    placeholder={placeholderOf(providers, row.provider)}
                    value={row.model}
                    onInput={(e) => change({ ...row, model: fieldValue(e) })}
                  />
                  <KeySlotEditor bridge={bridge} provider={row.provider} onError={onError} />
                </>
              )}
            </span>
            <button
              class="btn"
              aria-label={`Remove backup provider ${i + 1}`}
              title="Remove this backup (the stored key stays in the keyring)"
              onClick={() => setBackups(backups.filter((_, j) => j !== i))}
            >
              ✕
            </button>
          </div>
        );
      })}
      {backups.length < eligible.length && (
        <button
          class="btn"
          data-action="add-backup"
          title="Add another backup provider, tried in order before the local fallback"
          onClick={() => setBackups([...backups, { provider: "", model: "" }])}
        >
          ＋ Add backup provider
        </button>
      )}
    </>
  );
}
