// A question the window asks before it deletes something, answered in the page itself: a box the
// engine shows would hold every page of its web process until it is answered.
import { Store } from "./store";

export interface ConfirmState {
  // The question on screen, or null.
  text: string | null;
}

export class Confirmation extends Store<ConfirmState> {
  #answer: ((yes: boolean) => void) | null = null;

  constructor() {
    super({ text: null });
  }

  // Asks `text`; settles with the answer. A question still open is answered no.
  ask(text: string): Promise<boolean> {
    this.#answer?.(false);
    return new Promise((resolve) => {
      this.#answer = resolve;
      this.set({ text });
    });
  }

  answer(yes: boolean): void {
    const answer = this.#answer;
    this.#answer = null;
    this.set({ text: null });
    answer?.(yes);
  }
}
