import { useMemo } from "preact/hooks";
import { loadPrefs } from "../frame/prefs";
import { applyTheme } from "../frame/theme";

export function RegionView() {
  useMemo(() => applyTheme(loadPrefs()), []);
  return <div class="region-veil" />;
}
