// The main window's models and how they reach each other, built once per window.
import type { Bridge } from "../frame/bridge";
import type { Prefs } from "../frame/prefs";
import { Updater, type UpdateState } from "../frame/updater";
import { bridgeUpdaterPort } from "../frame/updaterPort";
import { Practice } from "../practice/practice";
import { LiveSession } from "../session/live";
import { SolveFlow } from "../solve/workflow";
import { ContextModel } from "./context";
import { HistoryModel } from "./history";
import { HotkeyEditor } from "./hotkeyEditor";
import { Diagnostics, Packs } from "./panels";
import { SetupModel } from "./setup";
import { Switches } from "./switches";

export interface MainModelDeps {
  bridge: Bridge;
  // The preferences as they are now, not as they were when the models were built.
  prefs: () => Prefs;
  updatePrefs: (change: Partial<Prefs>) => void;
  onUpdate: (state: UpdateState) => void;
  // Asks the user; settles with the answer, the window staying live meanwhile.
  confirm: (text: string) => Promise<boolean>;
  now: () => number;
}

export function createMainModels(d: MainModelDeps) {
  const { bridge, prefs, updatePrefs, now } = d;
  const updater = new Updater(bridgeUpdaterPort(bridge), d.onUpdate);
  const live = new LiveSession({ bridge, now, prefs, updatePrefs });
  const practice = new Practice({ bridge, pane: live.pane, prefs, transcript: () => live.view.transcript, now });
  const switches = new Switches(bridge);
  const hotkeys = new HotkeyEditor(bridge);
  const packs = new Packs(bridge);
  const diagnostics = new Diagnostics(bridge);
  const setup = new SetupModel({ bridge, prefs, updatePrefs });
  const solve = new SolveFlow({
    bridge,
    live,
    prefs,
    providerName: (id) => setup.state.providers.find((p) => p.id === id)?.name || id,
    now,
    traits: (id) => setup.traitsOf(id),
  });
  const context = new ContextModel({ bridge, pane: live.pane, prefs, triggerWarm: () => setup.triggerWarm() });
  const history = new HistoryModel({
    bridge,
    confirm: d.confirm,
    showError: (text) => live.pane.showError(text),
    beforeWipe: () => live.pane.stop(),
    onWiped: () => {
      context.wiped();
      live.dataWiped();
    },
  });
  return { updater, live, practice, switches, hotkeys, packs, diagnostics, setup, solve, context, history };
}

export type MainModels = ReturnType<typeof createMainModels>;
