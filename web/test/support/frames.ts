import { vi } from "vitest";

// Animation frames that run only when the test says so, as a window that draws once for all the
// tokens that came since its last frame.
export function manualFrames() {
  let queue = new Map<number, FrameRequestCallback>();
  let next = 1;
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => {
    queue.set(next, cb);
    return next++;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => queue.delete(id));
  return {
    get pending(): number {
      return queue.size;
    },
    // Runs the frames asked for so far; returns how many there were.
    run(): number {
      const due = queue;
      queue = new Map();
      for (const cb of due.values()) cb(performance.now());
      return due.size;
    },
  };
}
