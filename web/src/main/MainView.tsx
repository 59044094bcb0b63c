import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { bridge } from "../frame/bridge";
import { TABS, type TabId } from "../frame/constants";
import { ICONS } from "../frame/icons";
import { useStore } from "../frame/store";
import { Confirmation } from "../frame/confirm";
import { ConfirmDialog } from "../frame/ConfirmDialog";
import { applyTheme } from "../frame/theme";
import type { UpdateState } from "../frame/updater";
import { usePrefs } from "../frame/usePrefs";
import { WindowPrefsContext, windowPrefs } from "../frame/windowPrefs";
import { PracticeTab } from "../practice/PracticeTab";
import { SessionTab } from "../session/SessionTab";
import { ScreenshotDialogNotice } from "../solve/DialogNotice";
import { asCounts } from "./context";
import { ContextTab } from "./ContextTab";
import { HistoryTab } from "./HistoryTab";
import { HotkeyWarning } from "./Hotkeys";
import { createMainModels } from "./models";
import { SettingsTab } from "./SettingsTab";

interface AppInfo {
  name: string;
  version: string;
  os: string;
  arch: string;
}

function asAppInfo(v: unknown): AppInfo | null {
  if (v === null || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const s = (x: unknown) => (typeof x === "string" ? x : String(x ?? ""));
  return { name: s(o.name), version: s(o.version), os: s(o.os), arch: s(o.arch) };
}

export function statusLine(info: AppInfo): string {
  return `${info.name} v${info.version} · ${info.os}/${info.arch}`;
}

export function MainView() {
  const [prefs, updatePrefs] = usePrefs();
  const [tab, setTab] = useState<TabId>("session");
  const [version, setVersion] = useState("…");
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [update, setUpdate] = useState<UpdateState>({ phase: "idle" });
  const b = bridge();
  const shared = useMemo(() => windowPrefs(prefs, updatePrefs), [prefs, updatePrefs]);
  const { t } = shared;
  const latestPrefs = useRef(prefs);
  const confirmation = useMemo(() => new Confirmation(), []);
  latestPrefs.current = prefs;
  const { updater, live, practice, switches, hotkeys, packs, diagnostics, setup, solve, context, history } = useMemo(
    () =>
      createMainModels({
        bridge: b,
        prefs: () => latestPrefs.current,
        updatePrefs,
        onUpdate: setUpdate,
        confirm: (text) => confirmation.ask(text),
        now: () => Date.now(),
      }),
    [],
  );
  const sw = useStore(switches);
  const hotkeyMap = useStore(hotkeys).applied;
  const asking = useStore(solve).asking;

  // Before the first paint, so the window never flashes the other theme.
  useLayoutEffect(() => applyTheme(prefs), [prefs.theme, prefs.dark, prefs.oled]);

  // Everything the window shows at start, asked at once; a failure keeps the initial value.
  useEffect(() => {
    b.invoke("plugin:app|version")
      .then((v) => setVersion(String(v)))
      .catch(() => {});
    if (prefs.autoUpdateCheck) void updater.checkForUpdate(true);
    b.invoke("app_info")
      .then((v) => setInfo(asAppInfo(v)))
      .catch(() => {});
    void setup.loadProviders();
    void hotkeys.fetchErrors();
    void hotkeys.fetchNotice();
    // The desktop may answer for the shortcuts after the start: the notice follows it too.
    const onFocus = () => {
      void hotkeys.fetchErrors();
      void hotkeys.fetchNotice();
    };
    window.addEventListener("focus", onFocus);
    void hotkeys.load();
    b.invoke("context_get")
      .then((c) => context.setCounts(asCounts(c)))
      .catch(() => {});
    switches.load();
    void setup.refreshSetup();
    setup.attach();
    setup.restartWarm();
    const offLive = live.attach();
    const offSolve = solve.attach();
    const offClick = b.listen("click-through", (e) => switches.clickThroughChanged(e.payload));
    return () => {
      window.removeEventListener("focus", onFocus);
      hotkeys.stopRecording();
      setup.detach();
      offLive();
      offSolve();
      void offClick.then((off) => off());
    };
  }, []);

  // The routing mode is part of what the overlay shows; the auto-answer switch starts or stops answering.
  useEffect(() => live.prefsChanged(), [prefs.mode, prefs.autoAnswer]);

  // The first run is the window opening: the path is checked at once (after the quiet time).
  useEffect(() => setup.whisperPathChanged(), [prefs.whisperPath]);
  const warmEdits = useRef(false);
  useEffect(() => {
    if (warmEdits.current) setup.warmSettingsEdited();
    warmEdits.current = true;
  }, [prefs.baseUrl, prefs.fastModel, prefs.deepModel]);
  const modeSeen = useRef(prefs.mode);
  useEffect(() => {
    if (modeSeen.current !== prefs.mode) setup.restartWarm();
    modeSeen.current = prefs.mode;
  }, [prefs.mode]);

  const reloadPacks = () => {
    void packs.load().then(() => setup.loadProviders());
  };

  const selectTab = (next: TabId) => {
    setTab(next);
    if (next === "settings" && tab !== "settings") reloadPacks();
    if (next === "history" && tab !== "history") void history.load();
  };

  const current = TABS.find((x) => x.id === tab) ?? TABS[0];
  const Feather = ICONS.feather;
  const Theme = prefs.dark ? ICONS.sun : ICONS.moon;
  const Shield = sw.captureProtect ? ICONS.shield : ICONS.shieldOff;
  const Fold = prefs.railOpen ? ICONS.collapse : ICONS.expand;
  const foldName = prefs.railOpen ? "Collapse sidebar" : "Expand sidebar";
  const captureTitle =
    "Screen-capture protection — click to toggle. Not foolproof." + (sw.captureError ? `\n${sw.captureError}` : "");

  return (
    <WindowPrefsContext.Provider value={shared}>
      <div class="app app--railed">
        <div class="orb orb-1" aria-hidden="true" />
        <div class="orb orb-2" aria-hidden="true" />
        <nav class={prefs.railOpen ? "rail rail--open" : "rail"} aria-label="Sections">
          <div class="rail-brand" title="Tolm">
            <span class="rail-feather">
              <Feather size={18} />
            </span>
            {prefs.railOpen && <span class="rail-name">Tolm</span>}
          </div>
          {TABS.map((x) => {
            const Icon = ICONS[x.icon];
            const active = x.id === tab;
            return (
              <button
                class={active ? "rail-item rail-item--active" : "rail-item"}
                title={t(x.title)}
                aria-current={active ? "page" : undefined}
                data-tab={x.id}
                onClick={() => selectTab(x.id)}
              >
                <span class="rail-ico">
                  <Icon />
                </span>
                {prefs.railOpen && <span class="rail-text">{t(x.label)}</span>}
              </button>
            );
          })}
          <div class="rail-spacer" />
          <button
            class="rail-item"
            data-action="theme"
            aria-pressed={prefs.dark}
            title={prefs.dark ? "Switch to light mode" : "Switch to dark mode"}
            onClick={() => updatePrefs({ dark: !prefs.dark })}
          >
            <span class="rail-ico">
              <Theme size={16} />
            </span>
            {prefs.railOpen && <span class="rail-text">{t(prefs.dark ? "Light mode" : "Dark mode")}</span>}
          </button>
          <button
            class="rail-item"
            data-action="capture"
            aria-pressed={sw.captureProtect}
            title={captureTitle}
            onClick={() => void switches.toggle("captureProtect")}
          >
            <span class="rail-ico" style={{ color: sw.captureProtect ? "var(--tavik-500)" : "var(--status-cloud)" }}>
              <Shield size={15} />
            </span>
            {prefs.railOpen && <span class="rail-text">{t(sw.captureProtect ? "Hidden" : "Visible")}</span>}
          </button>
          <button
            class="rail-item"
            data-action="rail"
            aria-label={foldName}
            title={foldName}
            onClick={() => updatePrefs({ railOpen: !prefs.railOpen })}
          >
            <span class="rail-ico">
              <Fold />
            </span>
            {prefs.railOpen && <span class="rail-text">{t("Collapse")}</span>}
          </button>
        </nav>
        <main class="body workspace">
          {asking && <ScreenshotDialogNotice />}
          {tab === "session" && (
            <>
              <h1 class="panel-h">{t(current.title)}</h1>
              <SessionTab live={live} solve={solve} hotkeys={hotkeyMap} />
              <HotkeyWarning editor={hotkeys} />
            </>
          )}
          {tab === "settings" && (
            <SettingsTab
              bridge={b}
              version={version}
              update={update}
              updater={updater}
              switches={switches}
              hotkeys={hotkeys}
              setup={setup}
              packs={packs}
              diagnostics={diagnostics}
              setOpacity={(v) => live.setOpacity(v)}
              setCrawlWpm={(w) => {
                updatePrefs({ crawlWpm: w });
                b.emit("crawl-wpm", w).catch(() => {});
              }}
              onError={(text) => live.pane.showError(text)}
              reloadPacks={reloadPacks}
            />
          )}
          {tab === "context" && (
            <ContextTab context={context} live={live} />
          )}
          {tab === "history" && <HistoryTab history={history} live={live} />}
          {tab === "practice" && <PracticeTab practice={practice} live={live} now={() => Date.now()} />}
        </main>
        <footer class="statusbar">
          {info && (
            <span class="muted tnum" data-status>
              {statusLine(info)}
            </span>
          )}
          {sw.captureError && (
            <span class="error" data-capture-error>
              {sw.captureError}
            </span>
          )}
        </footer>
        <ConfirmDialog confirmation={confirmation} />
      </div>
    </WindowPrefsContext.Provider>
  );
}
