import { useMemo } from "preact/hooks";
import { ICONS } from "../frame/icons";
import { loadPrefs } from "../frame/prefs";
import { applyTheme } from "../frame/theme";

export function OverlayView() {
  // Read once when the overlay opens; later changes arrive as events.
  const prefs = useMemo(() => {
    const p = loadPrefs();
    applyTheme(p);
    return p;
  }, []);
  const Feather = ICONS.feather;
  return (
    <div class="overlay" style={{ opacity: prefs.overlayOpacity }}>
      <div class="overlay-bar">
        <span class="ov-feather">
          <Feather size={13} />
        </span>
        <span class="overlay-brand">Tolm</span>
      </div>
      <div class="overlay-content" />
    </div>
  );
}
