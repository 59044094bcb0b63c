import { createBridge, type Bridge, type CallMessage } from "../../src/frame/bridge";
import type { KeyEventLike } from "../../src/frame/hotkeys";

export type Reply = (args: Record<string, unknown>) => unknown;

// A bridge over a table of replies: calls are recorded, a missing command fails as the
// dispatcher's would, a thrown value becomes the error text; events go in through `deliver`.
// `label` is the window the bridge belongs to.
export function fakeBridge(table: Record<string, Reply> = {}, label = "main") {
  const calls: CallMessage[] = [];
  const replies: Record<string, Reply> = { "plugin:event|emit": () => null, ...table };
  const bridge: Bridge = createBridge({
    label,
    key: "k",
    post: async (m) => {
      calls.push(m);
      const reply = replies[m.cmd];
      if (!reply) return { err: `Command ${m.cmd} not found` };
      try {
        return { ok: (await reply(m.args as Record<string, unknown>)) ?? null };
      } catch (e) {
        return { err: String(e) };
      }
    },
  });
  const argsOf = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args as Record<string, unknown>);
  return {
    bridge,
    calls,
    replies,
    cmds: () => calls.map((c) => c.cmd),
    argsOf,
    emits: (event: string) =>
      argsOf("plugin:event|emit")
        .filter((a) => a.event === event)
        .map((a) => a.payload),
  };
}

// Lets every settled promise's callbacks run.
export async function flush(times = 20): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}

// A key-down as `comboFromKeyEvent` reads it; modifiers off unless given.
export function keyEvent(key: string, code: string, mods: Partial<KeyEventLike> = {}): KeyEventLike {
  return { key, code, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods };
}
