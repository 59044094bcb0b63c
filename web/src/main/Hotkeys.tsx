import { useEffect, useLayoutEffect } from "preact/hooks";
import { fieldValue } from "../frame/fields";
import { hotkeyErrorTip, parseHotkeyErrors } from "../frame/hotkeys";
import { useStore } from "../frame/store";
import type { HotkeyEditor } from "./hotkeyEditor";
import type { SwitchState, Switches } from "./switches";

// While a row records, every key-down goes to it first and nowhere else. The listener stays from
// the block's first draw and asks the editor itself: one added only once the recording had been
// drawn would come a frame after the click, and a key pressed in between (a busy machine) would
// be lost.
function useKeyCapture(editor: HotkeyEditor) {
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (editor.state.recording === null) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      editor.keyDown(e);
    };
    const onKeyUp = (e: KeyboardEvent) => editor.keyUp(e);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("keyup", onKeyUp, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("keyup", onKeyUp, true);
    };
  }, [editor]);
}

export function HotkeysBlock({ editor, switches, sw }: { editor: HotkeyEditor; switches: Switches; sw: SwitchState }) {
  const s = useStore(editor);
  useKeyCapture(editor);
  // Leaving the tab, or the window going out of sight (closed to the tray, minimised), ends a
  // recording, so the program's shortcuts come back.
  useEffect(() => {
    const onVisibility = () => {
      if (document.hidden) editor.stopRecording();
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      editor.stopRecording();
    };
  }, [editor]);

  return (
    <details class="hotkeys" data-block="hotkeys">
      <summary class="section-label">Hotkeys</summary>
      <div class="controls">
        <button
          class={sw.forceHotkeys ? "btn btn--mode btn--mode-active" : "btn btn--mode"}
          aria-pressed={sw.forceHotkeys}
          data-action="force-hotkeys"
          title="Force Tolm's hotkeys to win over other apps that use the same combo. Watches only your bound combos — never other keys. Off by default."
          onClick={() => void switches.toggle("forceHotkeys")}
        >
          {sw.forceHotkeys ? "⌨ Force hotkeys: on" : "⌨ Force hotkeys: off"}
        </button>
        <span class="muted help">Makes Tolm's shortcuts override other apps that grabbed the same keys.</span>
      </div>
      {s.actions.map(({ action, label }) => {
        const recording = s.recording === action;
        return (
          <div class="hk-row" data-hotkey={action}>
            <span class="field-label">{label}</span>
            <span class="controls">
              <input
                class="in in--model"
                aria-label={label}
                placeholder="e.g. ctrl+shift+space"
                value={recording ? "" : (s.edited[action] ?? "")}
                readOnly={recording}
                onInput={(e) => editor.edit(action, fieldValue(e))}
              />
              <button
                class={recording ? "btn btn--mode btn--mode-active" : "btn"}
                data-record={action}
                title="Click, then press the key combo (Esc to cancel)"
                onClick={() => editor.record(action)}
              >
                {recording ? "Press keys…" : "Record"}
              </button>
            </span>
            {recording && s.recordHint && (
              <p class="muted help" data-record-hint>
                {s.recordHint}
              </p>
            )}
          </div>
        );
      })}
      <div class="controls hk-actions">
        <button class="btn btn--primary" data-action="apply-hotkeys" disabled={!editor.dirty} onClick={() => void editor.apply()}>
          Apply hotkeys
        </button>
        <button class="btn" data-action="reset-hotkeys" onClick={() => editor.reset()}>
          Reset
        </button>
      </div>
      {s.applyError && (
        <p class="error" data-apply-error>
          {s.applyError}
        </p>
      )}
    </details>
  );
}

// The end of the Session tab while some shortcut could not be registered, or while the desktop
// keeps the shortcuts from the program (the notice says what works instead).
export function HotkeyWarning({ editor }: { editor: HotkeyEditor }) {
  const s = useStore(editor);
  if (s.errorText === "" && s.notice === "") return null;
  const notice = s.notice !== "" && (
    <p class="hk-warn-notice" data-hotkey-notice>
      {s.notice}
    </p>
  );
  if (s.errorText === "") {
    return (
      <div class="hk-warn" role="status">
        {notice}
      </div>
    );
  }
  const items = parseHotkeyErrors(s.errorText, s.actions);
  if (items.length === 0) {
    return (
      <>
        {notice && <div class="hk-warn">{notice}</div>}
        <p class="error">⚠ {s.errorText}</p>
      </>
    );
  }
  const n = items.length;
  return (
    <div class="hk-warn" role="alert">
      {notice}
      <div class="hk-warn-head">
        <span aria-hidden="true">⌨</span> {`${n} shortcut${n > 1 ? "s" : ""} unavailable — everything else works.`}{" "}
        <button
          class="btn"
          data-action="retry-hotkeys"
          title="Re-register the shortcuts that failed"
          disabled={s.retrying}
          onClick={() => void editor.retry()}
        >
          {s.retrying ? "Retrying…" : "Retry"}
        </button>
      </div>
      <ul class="hk-warn-list">
        {items.map((item) => (
          <li>
            {item.keys.map((k) => (
              <kbd class="hk-warn-combo">{k}</kbd>
            ))}{" "}
            <span class="hk-warn-name">{item.label}</span> <span class="muted">{item.reason}</span>
          </li>
        ))}
      </ul>
      <p class="hk-warn-tip muted">{hotkeyErrorTip(items)}</p>
    </div>
  );
}
