import { useEffect, useState } from "preact/hooks";

// Listeners called in the order they were added, each with the value. A listener removed while
// others run still hears the value being handed out.
export class Listeners<T> {
  #set = new Set<(value: T) => void>();

  add(listener: (value: T) => void): () => void {
    this.#set.add(listener);
    return () => {
      this.#set.delete(listener);
    };
  }

  notify(value: T): void {
    for (const l of [...this.#set]) l(value);
  }
}

// A piece of window state with its change listeners: the logic lives outside the components, so
// it runs under unit tests over a fake bridge just as it does in the window.
export class Store<S extends object> {
  #state: S;
  #changed = new Listeners<S>();

  constructor(initial: S) {
    this.#state = initial;
  }

  get state(): S {
    return this.#state;
  }

  subscribe(listener: (s: S) => void): () => void {
    return this.#changed.add(listener);
  }

  protected set(change: Partial<S>): void {
    this.setQuiet(change);
    this.#changed.notify(this.#state);
  }

  // A change that no view draws from: the state takes it now, listeners with the next change.
  protected setQuiet(change: Partial<S>): void {
    this.#state = { ...this.#state, ...change };
  }
}

// Redraws the component whenever the store changes.
export function useStore<S extends object>(store: Store<S>): S {
  const [state, setState] = useState(store.state);
  useEffect(() => {
    setState(store.state);
    return store.subscribe(setState);
  }, [store]);
  return state;
}
