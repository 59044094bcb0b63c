import { useEffect, useRef } from "preact/hooks";
import type { Confirmation } from "./confirm";
import { useStore } from "./store";

// The open question of `confirmation` over the window: Cancel takes the focus (the question is
// about deleting), Escape answers no, and the focus stays on the two buttons. The rest of the
// window is inert meanwhile, so no key or click acts behind the box. None of this reads which key
// moved the focus: WebKitGTK names Shift+Tab's key "Unidentified", so the box catches the focus
// where it lands instead.
export function ConfirmDialog({ confirmation }: { confirmation: Confirmation }) {
  const { text } = useStore(confirmation);
  const veil = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const no = useRef<HTMLButtonElement>(null);
  const yes = useRef<HTMLButtonElement>(null);
  const open = text !== null;
  useEffect(() => {
    const here = veil.current;
    if (!open || !here) return;
    const behind = [...(here.parentElement?.children ?? [])].filter((e): e is HTMLElement => e !== here && e instanceof HTMLElement);
    const wasInert = behind.map((e) => e.inert);
    for (const e of behind) e.inert = true;
    no.current?.focus();
    // Escape closes the box wherever the focus is, the page's body included.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      confirmation.answer(false);
    };
    // Focus that lands outside the box (the page itself, or an element the engine still gave it)
    // comes back to Cancel.
    const onFocus = (e: FocusEvent) => {
      if (!(e.target instanceof Node) || !box.current?.contains(e.target)) no.current?.focus();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocus, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocus, true);
      behind.forEach((e, i) => (e.inert = wasInert[i]));
    };
  }, [open, confirmation]);
  if (!open) return null;
  // Edges of the box: a focus moved past either end, by any key, goes round to the other button.
  const edge = (to: typeof no) => <span tabIndex={0} class="focus-edge" onFocus={() => to.current?.focus()} />;
  return (
    <div class="confirm-veil" ref={veil}>
      <div class="confirm-box" ref={box} role="alertdialog" aria-modal="true" aria-describedby="confirm-text">
        {edge(yes)}
        <p id="confirm-text">{text}</p>
        <div class="controls">
          <button ref={no} type="button" class="btn" data-action="confirm-no" onClick={() => confirmation.answer(false)}>
            Cancel
          </button>
          <button ref={yes} type="button" class="btn btn--danger" data-action="confirm-yes" onClick={() => confirmation.answer(true)}>
            OK
          </button>
        </div>
        {edge(no)}
      </div>
    </div>
  );
}
