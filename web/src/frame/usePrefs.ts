import { useCallback, useRef, useState } from "preact/hooks";
import { loadPrefs, mergePrefs, storePrefs, type KeyValueStore, type Prefs } from "./prefs";

// The main window's record: loaded once, then every change is merged into the latest record and
// written whole at once (no batching).
export function usePrefs(store?: KeyValueStore | null): [Prefs, (change: Partial<Prefs>) => void] {
  const latest = useRef<Prefs | null>(null);
  if (latest.current === null) latest.current = store === undefined ? loadPrefs() : loadPrefs(store);
  const [prefs, setPrefs] = useState<Prefs>(latest.current);
  const update = useCallback(
    (change: Partial<Prefs>) => {
      const next = mergePrefs(latest.current as Prefs, change);
      latest.current = next;
      try {
        if (store === undefined) storePrefs(next);
        else storePrefs(next, store);
      } catch (e) {
        console.error("could not store preferences:", e);
      }
      setPrefs(next);
    },
    [store],
  );
  return [prefs, update];
}
