import type { ComponentChildren } from "preact";
import type { Prefs } from "../../src/frame/prefs";
import { WindowPrefsContext } from "../../src/frame/windowPrefs";

// A part of the main window drawn with the given preferences, as the window gives them; text is
// shown untranslated.
export function withPrefs(
  prefs: Prefs,
  children: ComponentChildren,
  updatePrefs: (change: Partial<Prefs>) => void = () => {},
) {
  return <WindowPrefsContext.Provider value={{ prefs, updatePrefs, t: (s) => s }}>{children}</WindowPrefsContext.Provider>;
}
