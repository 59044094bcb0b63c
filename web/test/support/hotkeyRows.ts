// Some of the program's table as `hotkey_actions_get` answers it: the page lists the rows it is
// given, in their order, and labels the failures of their actions by them.
export const HOTKEY_ROWS = [
  { action: "answer-latest", label: "Answer latest" },
  { action: "overlay-opacity-down", label: "Overlay opacity \u2212" },
  { action: "panic-hide", label: "Panic hide" },
  { action: "overlay-scroll", label: "Overlay: auto-scroll at reading pace" },
];
