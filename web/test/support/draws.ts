import { options, type ComponentType } from "preact";

// How many times components of `type` were drawn while `run` went on.
export async function drawsOf(type: ComponentType<never>, run: () => unknown): Promise<number> {
  const before = options.diffed;
  let draws = 0;
  options.diffed = (vnode) => {
    if (vnode.type === type) draws++;
    before?.(vnode);
  };
  try {
    await run();
  } finally {
    options.diffed = before;
  }
  return draws;
}
