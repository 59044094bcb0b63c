// @vitest-environment happy-dom
// The hotkey rows of Settings and the warning box's labels come from the program's table
// (`hotkey_actions_get`), not from a list of the page's own.
import { describe, expect, it } from "vitest";
import { $$, mount, openSettings } from "./support/mainWindow";

describe("the program's hotkey table in the main window", () => {
  it("lists the program's hotkey actions in its order with its labels, and labels failures by them", async () => {
    const rows = [
      { action: "panic-hide", label: "Panic hide" },
      { action: "answer-latest", label: "Answer latest" },
      { action: "new-action", label: "A new action" },
    ];
    await mount({ hotkey_actions_get: () => rows, hotkey_errors_get: () => "new-action (ctrl+alt+j): HotKey already registered" });
    expect($$(".hk-warn-list li")[0]?.textContent).toBe("CtrlAltJ A new action already in use by another app");
    await openSettings();
    expect($$("[data-hotkey]").map((r) => [r.dataset.hotkey, r.querySelector(".field-label")?.textContent])).toEqual(rows.map((r) => [r.action, r.label]));
  });

  it("lists no row when the program's table cannot be read, and still shows the failures by name", async () => {
    await mount({
      hotkey_actions_get: () => {
        throw "no";
      },
      hotkey_errors_get: () => "answer-latest (ctrl+shift+space): HotKey already registered",
    });
    expect($$(".hk-warn-list li")[0]?.textContent).toBe("CtrlShiftSpace answer-latest already in use by another app");
    await openSettings();
    expect($$("[data-hotkey]")).toEqual([]);
  });
});
