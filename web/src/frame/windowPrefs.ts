import { createContext } from "preact";
import { useContext } from "preact/hooks";
import { translate } from "./i18n";
import type { Prefs } from "./prefs";

// The main window's preferences, their update and the interface language's lookup, given once at
// the top of the window to every part that shows or changes them.
export interface WindowPrefs {
  prefs: Prefs;
  updatePrefs: (change: Partial<Prefs>) => void;
  t: (text: string) => string;
}

export function windowPrefs(prefs: Prefs, updatePrefs: (change: Partial<Prefs>) => void): WindowPrefs {
  return { prefs, updatePrefs, t: (text) => translate(text, prefs.locale) };
}

export const WindowPrefsContext = createContext<WindowPrefs | null>(null);

export function useWindowPrefs(): WindowPrefs {
  const value = useContext(WindowPrefsContext);
  if (value === null) throw new Error("useWindowPrefs outside a WindowPrefsContext provider");
  return value;
}
