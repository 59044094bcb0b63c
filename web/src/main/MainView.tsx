import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { bridge } from "../frame/bridge";
import { TABS, type TabId } from "../frame/constants";
import { translate } from "../frame/i18n";
import { ICONS } from "../frame/icons";
import { applyTheme } from "../frame/theme";
import { Updater, updateStatusText, type UpdateState } from "../frame/updater";
import { bridgeUpdaterPort } from "../frame/updaterPort";
import { usePrefs } from "../frame/usePrefs";
import { LiveSession } from "../session/live";
import { SessionTab } from "../session/SessionTab";

export function MainView() {
  const [prefs, updatePrefs] = usePrefs();
  const [tab, setTab] = useState<TabId>("session");
  const [version, setVersion] = useState("…");
  const [update, setUpdate] = useState<UpdateState>({ phase: "idle" });
  const updater = useMemo(() => new Updater(bridgeUpdaterPort(bridge()), setUpdate), []);
  const t = (s: string) => translate(s, prefs.locale);
  const latestPrefs = useRef(prefs);
  latestPrefs.current = prefs;
  const live = useMemo(
    () =>
      new LiveSession({
        bridge: bridge(),
        now: () => Date.now(),
        prefs: () => latestPrefs.current,
        updatePrefs,
      }),
    [],
  );

  // Before the first paint, so the window never flashes the other theme.
  useLayoutEffect(() => applyTheme(prefs), [prefs.theme, prefs.dark, prefs.oled]);

  useEffect(() => {
    bridge()
      .invoke<string>("plugin:app|version")
      .then((v) => setVersion(String(v)))
      .catch(() => {});
    if (prefs.autoUpdateCheck) void updater.checkForUpdate(true);
    return live.attach();
  }, []);

  // The routing mode is part of what the overlay shows.
  useEffect(() => live.prefsChanged(), [prefs.mode]);

  const current = TABS.find((x) => x.id === tab) ?? TABS[0];
  const Feather = ICONS.feather;
  const Theme = prefs.dark ? ICONS.sun : ICONS.moon;
  const status = updateStatusText(update);

  return (
    <div class="app app--railed">
      <div class="orb orb-1" />
      <div class="orb orb-2" />
      <nav class={prefs.railOpen ? "rail rail--open" : "rail"} aria-label="Sections">
        <div class="rail-brand">
          <span class="rail-feather">
            <Feather size={18} />
          </span>
          {prefs.railOpen && <span class="rail-name">Tolm</span>}
        </div>
        {TABS.map((x) => {
          const Icon = ICONS[x.icon];
          return (
            <button
              class={x.id === tab ? "rail-item rail-item--active" : "rail-item"}
              title={t(x.title)}
              data-tab={x.id}
              onClick={() => setTab(x.id)}
            >
              <span class="rail-ico">
                <Icon />
              </span>
              {prefs.railOpen && <span>{t(x.label)}</span>}
            </button>
          );
        })}
        <div class="rail-spacer" />
        <button
          class="rail-item"
          data-action="theme"
          onClick={() => updatePrefs({ dark: !prefs.dark, oled: !prefs.dark })}
        >
          <span class="rail-ico">
            <Theme />
          </span>
          {prefs.railOpen && <span>{t(prefs.dark ? "Light mode" : "Dark mode")}</span>}
        </button>
      </nav>
      <main class="workspace">
        <h1 class="panel-h">{t(current.title)}</h1>
        {status && <p class={update.phase === "error" ? "error" : "meta"}>{status}</p>}
        {tab === "session" && <SessionTab live={live} prefs={prefs} updatePrefs={updatePrefs} t={t} />}
      </main>
      <footer class="statusbar">
        <span class="muted tnum" data-version>
          v{version}
        </span>
      </footer>
    </div>
  );
}
