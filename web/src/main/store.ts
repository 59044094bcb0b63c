import { useEffect, useState } from "preact/hooks";

// A piece of window state with its change listeners: the logic lives outside the components, so
// it runs under unit tests over a fake bridge just as it does in the window.
export class Store<S extends object> {
  #state: S;
  #listeners = new Set<(s: S) => void>();

  constructor(initial: S) {
    this.#state = initial;
  }

  get state(): S {
    return this.#state;
  }

  subscribe(listener: (s: S) => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  protected set(change: Partial<S>): void {
    this.#state = { ...this.#state, ...change };
    for (const l of [...this.#listeners]) l(this.#state);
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

// The commands a view calls; the window's bridge, or a fake in tests.
export interface Invoker {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
}
