// Said while the desktop asks the user about a screenshot (its permission or screenshot dialog):
// at the top of the main window's visible area, whatever its tab or scroll, and in the overlay,
// which a solve started from a hotkey brings back for the time the desktop asks.
export const SCREENSHOT_DIALOG_NOTICE =
  "Your desktop is asking whether Tolm may take a screenshot — answer its dialog, and the solve goes on.";

export function ScreenshotDialogNotice() {
  return (
    <p class="dialog-notice" role="status" data-screenshot-dialog>
      {SCREENSHOT_DIALOG_NOTICE}
    </p>
  );
}
