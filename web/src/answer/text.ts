import { Listeners } from "../frame/store";

// An answer's text as it streams, kept as the pieces that were added: adding costs what is added,
// and a reader takes only what came after what it read. Reading a string built a token at a time
// would cost the whole answer each time.
export class AnswerText {
  #pieces: string[] = [];
  #added = new Listeners<void>();

  constructor(text = "") {
    if (text !== "") this.#pieces.push(text);
  }

  // How many pieces there are: where a reader that has read them all goes on from.
  get count(): number {
    return this.#pieces.length;
  }

  append(added: string): void {
    if (added === "") return;
    this.#pieces.push(added);
    this.#added.notify();
  }

  // The text added after the first `count` pieces.
  since(count: number): string {
    return count === 0 && this.#pieces.length === 1 ? this.#pieces[0] : this.#pieces.slice(count).join("");
  }

  onAppend(listener: () => void): () => void {
    return this.#added.add(listener);
  }
}
