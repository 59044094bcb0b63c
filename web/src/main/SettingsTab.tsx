import { useRef } from "preact/hooks";
import type { Invoker } from "../frame/commands";
import { fieldValue } from "../frame/fields";
import { ICONS } from "../frame/icons";
import { LANGUAGES } from "../frame/i18n";
import { useStore } from "../frame/store";
import { updateStatusText, type UpdateState, type Updater } from "../frame/updater";
import { useWindowPrefs } from "../frame/windowPrefs";
import { HotkeysBlock } from "./Hotkeys";
import type { HotkeyEditor } from "./hotkeyEditor";
import { diagRows, type Diagnostics, type Packs } from "./panels";
import { RoutingSection } from "./RoutingSection";
import type { SetupModel } from "./setup";
import type { Switches } from "./switches";

export const PERSONA_MAX = 4000;

export interface SettingsProps {
  bridge: Invoker;
  version: string;
  update: UpdateState;
  updater: Updater;
  switches: Switches;
  hotkeys: HotkeyEditor;
  setup: SetupModel;
  packs: Packs;
  diagnostics: Diagnostics;
  setOpacity: (v: number) => void;
  setCrawlWpm: (w: number) => void;
  onError: (text: string) => void;
  reloadPacks: () => void;
}

function modeClass(on: boolean): string {
  return on ? "btn btn--mode btn--mode-active" : "btn btn--mode";
}

export function SettingsTab(props: SettingsProps) {
  const { prefs, updatePrefs, t } = useWindowPrefs();
  const sw = useStore(props.switches);
  return (
    <section class="settings">
      <h1 class="panel-h">{t("Settings")}</h1>
      <General {...props} />
      <p class="section-label">APPEARANCE</p>
      <div class="hotkeys" data-section="appearance">
        <label class="field-label">Theme</label>
        <div class="controls">
          <button
            class={modeClass(!prefs.dark)}
            aria-pressed={!prefs.dark}
            title="Switch to Light mode"
            data-theme-choice="light"
            onClick={() => updatePrefs({ dark: false, oled: false })}
          >
            <ICONS.sun size={14} /> Light
          </button>
          <button
            class={modeClass(prefs.dark)}
            aria-pressed={prefs.dark}
            title="Switch to Dark mode"
            data-theme-choice="dark"
            onClick={() => updatePrefs({ dark: true, oled: true })}
          >
            <ICONS.moon size={14} /> Dark
          </button>
        </div>
        <p class="help">Choose between a clean Light mode or a battery-saving Dark mode.</p>
      </div>
      <p class="section-label">ROUTING &amp; MODELS</p>
      <div class="hotkeys" data-section="routing">
        <RoutingSection
          setup={props.setup}
          bridge={props.bridge}
          onError={props.onError}
        />
      </div>
      <OverlayPrivacy {...props} />
      <Persona {...props} />
      <HotkeysBlock editor={props.hotkeys} switches={props.switches} sw={sw} />
      <DiagnosticsBlock diagnostics={props.diagnostics} />
    </section>
  );
}

function General({ version, update, updater }: SettingsProps) {
  const { prefs, updatePrefs, t } = useWindowPrefs();
  const busy = update.phase === "checking" || update.phase === "downloading";
  const status = updateStatusText(update);
  return (
    <>
      <p class="section-label">GENERAL</p>
      <div class="hotkeys" data-section="general">
        <label class="field-label" for="locale">
          {t("Interface language")}
        </label>
        <select id="locale" class="in" value={prefs.locale} onChange={(e) => updatePrefs({ locale: fieldValue(e) })}>
          {LANGUAGES.map((l) => (
            <option value={l.code}>{l.label}</option>
          ))}
        </select>
        <label class="field-label">Updates</label>
        <div class="controls">
          <span class="muted tnum" data-settings-version>
            v{version}
          </span>
          <button class="btn" data-action="check-update" disabled={busy} onClick={() => void updater.checkForUpdate(false)}>
            {update.phase === "checking" ? "Checking…" : "Check for updates"}
          </button>
          <button
            class={modeClass(prefs.autoUpdateCheck)}
            aria-pressed={prefs.autoUpdateCheck}
            data-action="auto-update"
            title="Check GitHub for a new signed release on launch. This is the only non-local network call at startup — turn it off for a fully offline launch (you can still check manually)."
            onClick={() => updatePrefs({ autoUpdateCheck: !prefs.autoUpdateCheck })}
          >
            {prefs.autoUpdateCheck ? "Auto-check on" : "Auto-check off"}
          </button>
        </div>
        {status && (
          <p class={update.phase === "error" ? "error" : "meta"} data-update-status>
            {status}{" "}
            {update.phase === "available" && (
              <button class="btn btn--primary" onClick={() => void updater.installUpdate()}>
                Download &amp; install
              </button>
            )}
            {update.phase === "downloading" && (
              <button class="btn" data-action="cancel-update" onClick={() => void updater.cancelUpdate()}>
                Cancel
              </button>
            )}
            {update.phase === "ready" && (
              <button class="btn btn--primary" onClick={() => void updater.restart().catch(() => {})}>
                Restart now
              </button>
            )}
          </p>
        )}
      </div>
    </>
  );
}

function OverlayPrivacy({ switches, hotkeys, setOpacity, setCrawlWpm }: SettingsProps) {
  const { prefs } = useWindowPrefs();
  const sw = useStore(switches);
  const applied = useStore(hotkeys).applied;
  const percent = Math.round(prefs.overlayOpacity * 100);
  const crawlKey = applied["overlay-scroll"] || "the auto-scroll hotkey";
  return (
    <>
      <p class="section-label">OVERLAY &amp; PRIVACY</p>
      <div class="hotkeys" data-section="overlay">
        <label class="field-label">Overlay opacity</label>
        <input
          type="range"
          class="opacity-slider"
          min={0}
          max={100}
          step={5}
          value={percent}
          aria-label="Overlay opacity"
          title={`Overlay opacity: ${percent}%`}
          onInput={(e) => setOpacity(Number(fieldValue(e)) / 100)}
        />
        <label class="field-label">Auto-scroll pace</label>
        <div class="controls">
          <input
            type="range"
            class="opacity-slider"
            min={100}
            max={300}
            step={5}
            value={prefs.crawlWpm}
            aria-label="Overlay auto-scroll pace, words per minute"
            title={`Overlay auto-scroll: ${prefs.crawlWpm} words/minute — the pace the teleprompter crawl (${crawlKey}) moves the script past your eyes. Match it to how fast you actually speak.`}
            onInput={(e) => setCrawlWpm(Number(fieldValue(e)))}
          />
          <span class="muted tnum" data-wpm>
            {prefs.crawlWpm} wpm
          </span>
        </div>
        <div class="controls">
          <button
            class={modeClass(sw.clickThrough)}
            aria-pressed={sw.clickThrough}
            data-action="click-through"
            title="Click-through: the mouse passes through the overlay (no drag, no hide button — toggle here or use the hotkeys)."
            onClick={() => void switches.toggle("clickThrough")}
          >
            🖱 {sw.clickThrough ? "Pass-through" : "Clickable"}
          </button>
          <button
            class={modeClass(sw.taskbarHide)}
            aria-pressed={sw.taskbarHide}
            data-action="taskbar"
            title="Hide Tolm's taskbar button. The taskbar shows in a screen share and capture protection can't cover it. Use the tray icon or hotkeys to get back."
            onClick={() => void switches.toggle("taskbarHide")}
          >
            {sw.taskbarHide ? "🚫 Off taskbar" : "🪟 On taskbar"}
          </button>
        </div>
      </div>
    </>
  );
}

function Persona({ packs, reloadPacks }: SettingsProps) {
  const { prefs, updatePrefs } = useWindowPrefs();
  const p = useStore(packs);
  // Engines announce a block drawn open with a toggle of its own; showing the tab has just
  // loaded the packs, so only the user's openings load them again.
  const drawnOpen = useRef(true);
  return (
    <details
      class="hotkeys"
      data-block="persona"
      open
      onToggle={(e) => {
        const first = drawnOpen.current;
        drawnOpen.current = false;
        if (e.currentTarget.open && !first) void packs.load();
      }}
    >
      <summary class="section-label">
        Persona — custom prompt
        {prefs.persona.trim() !== "" && (
          <span class="sum-ok" title="A persona is set">
            {" "}
            ✓
          </span>
        )}
      </summary>
      <p class="help">
        Your standing instructions, sent with every answer — tone, role, language, style. Saved locally, applies immediately.
      </p>
      {p.packs !== null && (
        <>
          <div class="controls">
            <select
              class="in"
              aria-label="Apply a persona pack"
              value=""
              onChange={(e) => {
                const select = e.currentTarget;
                const pack = p.packs?.[Number(select.value)];
                select.value = "";
                if (pack) updatePrefs({ persona: pack.body });
              }}
            >
              <option value="">{p.packs.length === 0 ? "No packs found" : "Apply a pack…"}</option>
              {p.packs.map((pack, i) => (
                <option value={String(i)} title={pack.description || undefined}>
                  {pack.description ? `${pack.name} — ${pack.description}` : pack.name}
                </option>
              ))}
            </select>
            <button class="btn" data-action="refresh-packs" onClick={reloadPacks}>
              Refresh
            </button>
          </div>
          <p class="muted help" title={p.dir}>
            Packs are .md files in the app-data <code>plugins</code> folder — frontmatter <code>name</code>/
            <code>description</code>, then the prompt. Applying one fills the box below (edit freely).
          </p>
        </>
      )}
      <textarea
        class="q"
        rows={3}
        maxLength={PERSONA_MAX}
        aria-label="Custom persona prompt"
        placeholder={'e.g. "Answer as a confident senior backend engineer. Plain words, no buzzwords, keep examples in Python."'}
        value={prefs.persona}
        onInput={(e) => updatePrefs({ persona: fieldValue(e) })}
      />
    </details>
  );
}

function DiagnosticsBlock({ diagnostics }: { diagnostics: Diagnostics }) {
  const d = useStore(diagnostics);
  return (
    <details
      class="hotkeys"
      data-block="diagnostics"
      onToggle={(e) => {
        if (e.currentTarget.open) void diagnostics.load();
      }}
    >
      <summary class="section-label">Diagnostics</summary>
      {d.record && (
        <>
          {diagRows(d.record).map(([label, value]) => (
            <div class="diag-row">
              <span class="field-label">{label}</span>
              <span class="muted">{value}</span>
            </div>
          ))}
          <div class="controls hk-actions">
            <button class="btn" data-action="refresh-diag" onClick={() => void diagnostics.load()}>
              Refresh
            </button>
          </div>
        </>
      )}
      {d.error && (
        <p class="error" data-diag-error>
          {d.error}
        </p>
      )}
    </details>
  );
}
