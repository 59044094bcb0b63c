import { describe, expect, it } from "vitest";
import {
  bridge,
  createBridge,
  deliverBatch,
  invoke,
  setBridge,
  wellFormed,
  type Bridge,
  type CallMessage,
  type Delivery,
  type Reply,
  type TolmEvent,
} from "../src/frame/bridge";

function fake(label: string | null, reply: (m: CallMessage) => Reply | Promise<Reply>) {
  const sent: CallMessage[] = [];
  const b = createBridge({
    label,
    key: "k3y",
    post: async (m) => {
      sent.push(m);
      return reply(m);
    },
  });
  return { b, sent };
}

describe("invoke", () => {
  it("resolves with ok and carries the key", async () => {
    const { b, sent } = fake("main", () => ({ ok: { version: "0.4.1" } }));
    // @ts-expect-error: the transport carries arguments the command map would refuse
    await expect(b.invoke("app_info", { a: 1 })).resolves.toEqual({ version: "0.4.1" });
    expect(sent).toEqual([{ cmd: "app_info", args: { a: 1 }, key: "k3y" }]);
  });

  it.each<[string, () => Reply | Promise<Reply>, string]>([
    ["an err reply", () => ({ err: "Command nope not found" }), "Command nope not found"],
    ["a thrown error", () => Promise.reject(new Error("gone")), "gone"],
    ["a malformed reply", () => ({}) as Reply, "malformed reply"],
  ])("rejects with bare text on %s", async (_, reply, text) => {
    const { b } = fake("main", reply);
    // @ts-expect-error: not a command
    const err = await b.invoke("x").catch((e) => e);
    expect(err).toBe(text);
  });

  it("makes strings cut mid-pair well-formed before sending", async () => {
    const { b, sent } = fake("main", () => ({ ok: null }));
    const cut = "ab😀".slice(0, 3);
    // @ts-expect-error: arguments of no command
    await b.invoke("assist_generate", { question: cut, list: ["\uDC00x"], nested: { [cut]: "ok" } });
    expect(sent[0].args).toEqual({ question: "ab\uFFFD", list: ["\uFFFDx"], nested: { "ab\uFFFD": "ok" } });
    expect(wellFormed("ok 😀")).toBe("ok 😀");
  });
});

describe("native transport", () => {
  it("reads the shell's JSON-text answers with their key order", async () => {
    const g = globalThis as Record<string, unknown>;
    const sent: unknown[] = [];
    const replies = [
      '{"ok":{"name":"Tolm","version":"0.4.1","os":"linux","arch":"x86_64"}}',
      '{"err":"Command nope not found"}',
    ];
    g.__TOLM__ = { label: "main", key: "k" };
    g.webkit = { messageHandlers: { tolm: { postMessage: async (m: unknown) => (sent.push(m), replies.shift()) } } };
    setBridge(null);
    try {
      const info = await invoke("app_info");
      expect(Object.keys(info)).toEqual(["name", "version", "os", "arch"]);
      // @ts-expect-error: not a command
      await expect(invoke("nope")).rejects.toBe("Command nope not found");
      expect(sent[0]).toEqual({ cmd: "app_info", args: {}, key: "k" });
    } finally {
      setBridge(null);
      delete g.__TOLM__;
      delete g.webkit;
    }
  });
});

describe("events", () => {
  it("listen sees every target, listenOwn only all-window and own events", async () => {
    const { b } = fake("overlay", () => ({ ok: null }));
    const any: TolmEvent[] = [];
    const own: TolmEvent[] = [];
    await b.listen("assist-token", (e) => any.push(e));
    const stop = await b.listenOwn("assist-token", (e) => own.push(e));
    b.deliver("assist-token", "a", null);
    b.deliver("assist-token", "b", "main");
    b.deliver("assist-token", "c", "overlay");
    b.deliver("other", "d", null);
    expect(any.map((e) => e.payload)).toEqual(["a", "b", "c"]);
    expect(own.map((e) => e.payload)).toEqual(["a", "c"]);
    stop();
    b.deliver("assist-token", "e", null);
    expect(own).toHaveLength(2);
    expect(any).toHaveLength(4);
  });

  it("a failing handler does not stop the others", async () => {
    const { b } = fake("main", () => ({ ok: null }));
    const seen: unknown[] = [];
    await b.listen("transcript", () => {
      throw new Error("boom");
    });
    await b.listen("transcript", (e) => seen.push(e.payload));
    b.deliver("transcript", 1);
    expect(seen).toEqual([1]);
  });

  // Listeners of the overlay: one that hears everything, own-window answer events, and one that
  // stops listening and another that starts in the middle of the events, as views do.
  async function overlayLog(send: (b: Bridge, events: Delivery[]) => void): Promise<string[]> {
    const { b } = fake("overlay", () => ({ ok: null }));
    const log: string[] = [];
    const note = (who: string) => (e: TolmEvent) => log.push(`${who}:${e.event}:${String(e.payload)}:${e.target}`);
    await b.listen("transcript", note("any"));
    await b.listenOwn("assist-token", note("own"));
    const off = await b.listenOwn("assist-done", (e) => {
      note("done")(e);
      off();
      void b.listen("assist-token", note("late"));
    });
    await b.listen("error", () => {
      throw new Error("handler failed");
    });
    send(b, [
      ["transcript", "q1", null],
      ["assist-token", "t1", null],
      ["assist-token", "t2", "main"],
      ["error", 0, null],
      ["assist-token", "t3", "overlay"],
      ["assist-done", "d1", null],
      ["assist-token", "t4"],
      ["assist-done", "d2", null],
      ["transcript", "q2", "main"],
    ]);
    await Promise.resolve();
    return log;
  }

  it("a batch reaches listeners exactly as the same events one by one, in order", async () => {
    const oneByOne = await overlayLog((b, events) => {
      for (const [e, p, t] of events) b.deliver(e, p, t);
    });
    const batched = await overlayLog((b, events) => deliverBatch(b, events));
    expect(oneByOne).toEqual([
      "any:transcript:q1:null",
      "own:assist-token:t1:null",
      "own:assist-token:t3:overlay",
      "done:assist-done:d1:null",
      "own:assist-token:t4:null",
      "late:assist-token:t4:null",
      "any:transcript:q2:main",
    ]);
    expect(batched).toEqual(oneByOne);
  });

  it("the shell's entry point takes a batch and skips entries that are not events", () => {
    const g = globalThis as Record<string, unknown>;
    g.__TOLM__ = { label: "main", key: "k" };
    setBridge(null);
    try {
      const seen: unknown[] = [];
      void bridge().listen("transcript", (e) => seen.push([e.payload, e.target]));
      const entry = g.__tolmDeliver as (batch: unknown) => void;
      entry([["transcript", 1, null], null, [7, 2], ["transcript", { a: 2 }, "overlay"], ["transcript", 3]]);
      entry("not a batch");
      expect(seen).toEqual([
        [1, null],
        [{ a: 2 }, "overlay"],
        [3, null],
      ]);
    } finally {
      setBridge(null);
      delete g.__TOLM__;
      delete g.__tolmDeliver;
    }
  });

  it("emit goes out as the event plug-in command", async () => {
    const { b, sent } = fake("main", () => ({ ok: null }));
    await b.emit("overlay-opacity", 0.5);
    await b.emit("overlay-clear");
    expect(sent.map((m) => [m.cmd, m.args])).toEqual([
      ["plugin:event|emit", { event: "overlay-opacity", payload: 0.5 }],
      ["plugin:event|emit", { event: "overlay-clear", payload: null }],
    ]);
  });

  it("names and payloads outside the event map do not type-check", () => {
    // Never run: the type check is the test.
    const misuse = (b: Bridge) => {
      // @ts-expect-error a misspelt event name
      void b.listen("transcrpt", () => {});
      // @ts-expect-error a payload of the wrong type
      void b.emit("overlay-opacity", "0.5");
      // @ts-expect-error a payload for an event that has none
      void b.emit("overlay-clear", 1);
      // @ts-expect-error an event that needs its payload
      void b.emit("answer-seed");
      // @ts-expect-error an event only the shell sends
      void b.emit("assist-started", {});
    };
    expect(misuse).toBeTypeOf("function");
  });
});
