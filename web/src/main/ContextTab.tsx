import { CONTEXT_KINDS, type ContextKind } from "../frame/constants";
import { fieldValue } from "../frame/fields";
import { useStore } from "../frame/store";
import { useWindowPrefs } from "../frame/windowPrefs";
import type { LiveSession } from "../session/live";
import { grouped, type ContextModel, type ContextState } from "./context";

interface Props {
  context: ContextModel;
  live: LiveSession;
}

// What the program says when an update replaced its files while it ran: a restart is what helps.
const UPDATED = "Tolm was updated — restart Tolm";

const PREP_TIP =
  "Spend one best-quality generation compiling likely questions and answers from your resume, JD, notes, and GitHub — saved so every live answer stays consistent with your real projects.";

export function ContextTab({ context, live }: Props) {
  const { prefs, updatePrefs, t } = useWindowPrefs();
  const s = useStore(context);
  const pane = useStore(live.pane);
  const streaming = pane.status === "streaming";
  const prep = s.counts.prep;
  return (
    <section class="context">
      <h1 class="panel-h">{t("Context")}</h1>
      <div class="hotkeys prep-card" data-card="prep-pack">
        <div class="ctx-title">Ready for interview</div>
        <div class="controls">
          <button
            class="btn btn--primary"
            data-action="prep-pack"
            title={PREP_TIP}
            disabled={s.building || streaming}
            onClick={() => void context.buildPrepPack()}
          >
            {s.building ? "Building…" : prep !== undefined ? "↻ Rebuild prep pack" : "✦ Build prep pack"}
          </button>
          <input
            class="in in--model"
            aria-label="GitHub username for prep pack"
            placeholder="GitHub username (optional)"
            value={prefs.githubUser}
            onInput={(e) => updatePrefs({ githubUser: fieldValue(e) })}
          />
          {prep !== undefined && <span class="pill pill--local">✓ prep pack loaded</span>}
        </div>
        <p class="help">
          Loads your resume/JD/notes below, pulls your public GitHub projects, and pre-computes likely questions +
          consistent project answers. Do this before the interview — answers then stay fast and consistent with your
          real work.
        </p>
        {s.status !== "" && (
          <p class="muted" data-prep-status>
            {s.status}
          </p>
        )}
      </div>
      <p class="muted">Loaded docs ground every answer (they stay on this device). File or paste.</p>
      {CONTEXT_KINDS.filter((k) => k.kind !== "prep").map((k) => (
        <DocumentCard key={k.kind} kind={k} state={s} context={context} />
      ))}
      {prep !== undefined && (
        <div class="hotkeys ctx-card" data-card="prep">
          <div class="controls">
            <span class="field-label">Prep pack (generated)</span>
            <span class="muted tnum">{grouped(prep)} chars loaded</span>
            <button class="btn" data-action="clear" onClick={() => void context.clear("prep")}>
              Clear
            </button>
          </div>
        </div>
      )}
      {s.error && (
        <p class="error" data-context-error>
          {s.error}
          {s.error.includes(UPDATED) && (
            <>
              {" "}
              <button class="btn btn--primary" data-action="restart" onClick={() => void context.restart()}>
                Restart
              </button>
            </>
          )}
        </p>
      )}
    </section>
  );
}

function DocumentCard({ kind: k, state: s, context }: { kind: ContextKind; state: ContextState; context: ContextModel }) {
  const n = s.counts[k.kind];
  const path = s.paths[k.kind] ?? "";
  const text = s.texts[k.kind] ?? "";
  const pathId = `ctx-path-${k.kind}`;
  return (
    <div class="hotkeys ctx-card" data-card={k.kind}>
      <div class="controls">
        <label class="ctx-title" for={pathId}>
          {k.label}
        </label>
        {n !== undefined ? (
          <>
            <span class="muted tnum" data-count>
              {grouped(n)} chars loaded
            </span>
            <button class="btn" data-action="clear" onClick={() => void context.clear(k.kind)}>
              Clear
            </button>
          </>
        ) : (
          <span class="muted" data-count>
            not set
          </span>
        )}
      </div>
      <div class="controls file-row">
        <button class="btn" data-action="browse" onClick={() => void context.browse(k.kind)}>
          Browse
        </button>
        <input
          id={pathId}
          class="in in--url"
          placeholder="Or paste a path to .pdf / .docx / .txt / .md"
          value={path}
          onInput={(e) => context.typePath(k.kind, fieldValue(e))}
        />
        <button
          class="btn"
          data-action="load-file"
          disabled={path.trim() === ""}
          onClick={() => void context.load(k.kind, { path })}
        >
          Load file
        </button>
      </div>
      <div class="controls">
        <textarea
          class="q"
          rows={k.hint ? 4 : 2}
          aria-label={`Paste ${k.label} text`}
          placeholder={k.hint ?? `Or paste the ${k.label.toLowerCase()} text here`}
          value={text}
          onInput={(e) => context.typeText(k.kind, fieldValue(e))}
        />
        <button
          class="btn"
          data-action="use-text"
          disabled={text.trim() === ""}
          onClick={() => void context.load(k.kind, { text })}
        >
          Use text
        </button>
      </div>
    </div>
  );
}
