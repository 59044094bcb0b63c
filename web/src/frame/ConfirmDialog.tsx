import { useEffect, useRef } from "preact/hooks";
import type { Confirmation } from "./confirm";
import { useStore } from "./store";

// The open question of `confirmation` over the window: Cancel takes the focus (the question is
// about deleting), Escape answers no, and Tab stays between the two buttons.
export function ConfirmDialog({ confirmation }: { confirmation: Confirmation }) {
  const { text } = useStore(confirmation);
  const no = useRef<HTMLButtonElement>(null);
  const yes = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (text !== null) no.current?.focus();
  }, [text]);
  if (text === null) return null;
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      confirmation.answer(false);
    } else if (e.key === "Tab") {
      e.preventDefault();
      (document.activeElement === no.current ? yes : no).current?.focus();
    }
  };
  return (
    <div class="confirm-veil" onKeyDown={onKeyDown}>
      <div class="confirm-box" role="alertdialog" aria-modal="true" aria-describedby="confirm-text">
        <p id="confirm-text">{text}</p>
        <div class="controls">
          <button ref={no} type="button" class="btn" data-action="confirm-no" onClick={() => confirmation.answer(false)}>
            Cancel
          </button>
          <button ref={yes} type="button" class="btn btn--danger" data-action="confirm-yes" onClick={() => confirmation.answer(true)}>
            OK
          </button>
        </div>
      </div>
    </div>
  );
}
