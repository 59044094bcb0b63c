// While an answer streams, the page asks its web process to keep the memory that drawing frees
// (window.__tolmHoldHeap, from the program's request filter): the engine would hand it back to
// the system and fault it in again at the next draw, which in a virtual machine costs frames. The
// hold lapses on its own HOLD_MS after the last ask.
export const HOLD_MS = 1_000;

let heldUntil = -Infinity;

// Asks again once half the lease is gone, not at every token.
export function holdHeap(now = performance.now()): void {
  if (now < heldUntil - HOLD_MS / 2) return;
  const hold = (window as { __tolmHoldHeap?: (ms: number) => boolean }).__tolmHoldHeap;
  if (typeof hold !== "function") return;
  heldUntil = now + HOLD_MS;
  hold(HOLD_MS);
}
