import { describe, expect, it } from "vitest";
import { Updater, updateStatusText, type ProgressMessage, type UpdateState, type UpdaterPort } from "../src/frame/updater";
import { bridgeUpdaterPort } from "../src/frame/updaterPort";
import { fakeBridge, flush } from "./support/fakeBridge";

interface Script {
  check?: () => unknown;
  install?: (send: (m: ProgressMessage) => void) => unknown;
  close?: () => unknown;
}

function harness(script: Script) {
  const calls: Array<[string, unknown]> = [];
  const states: UpdateState[] = [];
  let send: (m: ProgressMessage) => void = () => {};
  const port: UpdaterPort = {
    async invoke<T>(cmd: string, args?: Record<string, unknown>) {
      calls.push([cmd, args]);
      if (cmd === "plugin:updater|check") return (await script.check?.()) as T;
      if (cmd === "plugin:updater|download_and_install") return (await script.install?.(send)) as T;
      if (cmd === "plugin:resources|close") return (await script.close?.()) as T;
      return null as T;
    },
    channel(onMessage) {
      send = onMessage;
      return { id: "chan-1", close: () => {} };
    },
  };
  const updater = new Updater(port, (s) => states.push(s));
  return { updater, calls, states };
}

const update = { rid: 7, currentVersion: "0.4.1", version: "0.5.0", date: null, body: "notes", rawJson: {} };

describe("checkForUpdate", () => {
  it.each<[string, Script, boolean, UpdateState]>([
    ["nothing newer, manual", { check: () => null }, false, { phase: "uptodate" }],
    ["nothing newer, silent", { check: () => null }, true, { phase: "idle" }],
    ["an update", { check: () => update }, true, { phase: "available", version: "0.5.0", notes: "notes" }],
    ["an update without notes", { check: () => ({ ...update, body: null }) }, false, { phase: "available", version: "0.5.0", notes: "" }],
    ["failure, manual", { check: () => Promise.reject("network down") }, false, { phase: "error", message: "network down" }],
    ["failure, silent", { check: () => Promise.reject("network down") }, true, { phase: "idle" }],
    // The system's packages bring updates: said once, whether the check was asked for or not.
    ["a copy the package manager owns, silent", { check: () => ({ managed: true }) }, true, { phase: "managed" }],
    ["a copy the package manager owns, manual", { check: () => ({ managed: true }) }, false, { phase: "managed" }],
    // An install this user cannot write, a copy on its own, a build folder: the same, with why.
    ["a copy that cannot update itself, silent", { check: () => ({ cannotUpdate: "why" }) }, true, { phase: "unable", reason: "why" }],
    ["a copy that cannot update itself, manual", { check: () => ({ cannotUpdate: "why" }) }, false, { phase: "unable", reason: "why" }],
  ])("%s", async (_, script, silent, final) => {
    const h = harness(script);
    await h.updater.checkForUpdate(silent);
    expect(h.states[0]).toEqual({ phase: "checking" });
    expect(h.updater.state).toEqual(final);
  });
});

describe("installUpdate", () => {
  it("does nothing without a found update", async () => {
    const h = harness({});
    await h.updater.installUpdate();
    expect(h.calls).toEqual([]);
  });

  it.each<[string, number | undefined | null, Array<number | undefined>, Array<number | null>]>([
    ["known size", 1000, [333, 333, 334], [0, 33, 67, 100, 100]],
    ["unknown size", undefined, [500, 500], [null, null, null, 100]],
    ["more bytes than announced", 100, [80, 80], [0, 80, 100, 100]],
    // Messages that lack a length count no bytes; no "NaN%" is ever shown.
    ["a chunk without its length", 1000, [500, undefined, 500], [0, 50, 50, 100, 100]],
    ["no length at all", null, [undefined, 20], [null, null, null, 100]],
  ])("reports progress, %s", async (_, total, chunks, pcts) => {
    const h = harness({
      check: () => update,
      install: (send) => {
        send({ event: "Started", data: total === null ? null : { contentLength: total } });
        for (const c of chunks) send({ event: "Progress", data: c === undefined ? {} : { chunkLength: c } });
        send({ event: "Finished" });
        return null;
      },
    });
    await h.updater.checkForUpdate(false);
    h.states.length = 0;
    await h.updater.installUpdate();
    const downloading = h.states.filter((s) => s.phase === "downloading").map((s) => (s as { pct: number | null }).pct);
    expect(downloading).toEqual([null, ...pcts]);
    for (const s of h.states) expect(updateStatusText(s)).not.toContain("NaN");
    expect(h.updater.state).toEqual({ phase: "ready" });
    expect(h.calls[1]).toEqual(["plugin:updater|download_and_install", { rid: 7, onEvent: "chan-1" }]);
  });

  it("ends in the error phase when the install fails", async () => {
    const h = harness({ check: () => update, install: () => Promise.reject("bad signature") });
    await h.updater.checkForUpdate(false);
    await h.updater.installUpdate();
    expect(h.updater.state).toEqual({ phase: "error", message: "bad signature" });
    expect(updateStatusText(h.updater.state)).toBe("Update failed: bad signature");
  });

  it("offers nothing to install for a copy the package manager owns", async () => {
    const h = harness({ check: () => ({ managed: true }) });
    await h.updater.checkForUpdate(true);
    expect(updateStatusText(h.updater.state)).toBe("Updates come with the system's packages.");
    await h.updater.installUpdate();
    expect(h.calls.map((c) => c[0])).toEqual(["plugin:updater|check"]);
  });

  it("offers nothing to install for a copy that cannot update itself, and says why", async () => {
    const why = "Tolm is installed in /usr/local/lib/tolm, which this user cannot write; update it as the user who installed it";
    const h = harness({ check: () => ({ cannotUpdate: why }) });
    await h.updater.checkForUpdate(true);
    expect(updateStatusText(h.updater.state)).toBe("This copy cannot update itself: " + why);
    await h.updater.installUpdate();
    expect(h.calls.map((c) => c[0])).toEqual(["plugin:updater|check"]);
  });

  it("a cancelled download closes the update's resource, ends as cancelled and needs a new check", async () => {
    let refuse: (e: unknown) => void = () => {};
    const h = harness({
      check: () => update,
      install: (send) => {
        send({ event: "Started", data: { contentLength: 1000 } });
        return new Promise((_, reject) => (refuse = reject));
      },
      close: () => {
        refuse("the update was cancelled");
        return null;
      },
    });
    await h.updater.checkForUpdate(false);
    const installing = h.updater.installUpdate();
    expect(h.updater.state).toEqual({ phase: "downloading", pct: 0 });
    await h.updater.cancelUpdate();
    await installing;
    expect(h.calls).toContainEqual(["plugin:resources|close", { rid: 7 }]);
    expect(h.updater.state).toEqual({ phase: "cancelled" });
    expect(updateStatusText(h.updater.state)).toBe("Update cancelled.");
    expect(h.updater.busy).toBe(false);
    await h.updater.installUpdate();
    expect(h.calls.filter((c) => c[0] === "plugin:updater|download_and_install")).toHaveLength(1);
  });

  it("a cancel the shell refuses leaves the download to end as it would", async () => {
    let finish: (v: unknown) => void = () => {};
    const h = harness({
      check: () => update,
      install: () => new Promise((resolve) => (finish = resolve)),
      close: () => Promise.reject("not supported on this platform"),
    });
    await h.updater.checkForUpdate(false);
    const installing = h.updater.installUpdate();
    await h.updater.cancelUpdate();
    finish(null);
    await installing;
    expect(h.updater.state).toEqual({ phase: "ready" });
  });

  it("forgets the update when a later check finds none", async () => {
    let found: unknown = update;
    const h = harness({ check: () => found });
    await h.updater.checkForUpdate(false);
    found = null;
    await h.updater.checkForUpdate(false);
    await h.updater.installUpdate();
    expect(h.calls.map((c) => c[0])).not.toContain("plugin:updater|download_and_install");
  });
});

describe("the progress channel over the bridge", () => {
  function run(install: (args: Record<string, unknown>, f: ReturnType<typeof fakeBridge>) => unknown) {
    const f: ReturnType<typeof fakeBridge> = fakeBridge({
      "plugin:updater|check": () => update,
      "plugin:updater|download_and_install": (args) => install(args, f),
    });
    const states: UpdateState[] = [];
    const updater = new Updater(bridgeUpdaterPort(f.bridge), (s) => states.push(s));
    return { f, states, updater };
  }

  it.each<[string, boolean]>([
    ["after an install", true],
    ["after a failed install", false],
  ])("hears its own window's messages and lets go of the listener %s", async (_, succeeds) => {
    let channel = "";
    const h = run((args, f) => {
      channel = String(args.onEvent);
      f.bridge.deliver(channel, { event: "Started", data: { contentLength: 10 } }, "main");
      // Progress of another window's download is not ours.
      f.bridge.deliver(channel, { event: "Progress", data: { chunkLength: 5 } }, "overlay");
      f.bridge.deliver(channel, { event: "Progress", data: { chunkLength: 5 } }, null);
      if (!succeeds) throw "the update's signature does not match the package";
      f.bridge.deliver(channel, { event: "Finished", data: null }, "main");
      return null;
    });
    await h.updater.checkForUpdate(false);
    h.states.length = 0;
    await h.updater.installUpdate();
    expect(channel).toMatch(/^updater-progress-\d+$/);
    const end = succeeds ? { phase: "ready" } : { phase: "error", message: "the update's signature does not match the package" };
    expect(h.updater.state).toEqual(end);
    const pcts = h.states.filter((s) => s.phase === "downloading").map((s) => (s as { pct: number | null }).pct);
    expect(pcts).toEqual(succeeds ? [null, 0, 50, 100] : [null, 0, 50]);

    await flush();
    const seen = h.states.length;
    h.f.bridge.deliver(channel, { event: "Progress", data: { chunkLength: 1 } }, "main");
    h.f.bridge.deliver(channel, { event: "Finished", data: null }, "main");
    expect(h.states.length).toBe(seen);
    expect(h.updater.state).toEqual(end);
  });

  it("gives each download a channel of its own", async () => {
    const names: string[] = [];
    const h = run((args) => {
      names.push(String(args.onEvent));
      return null;
    });
    await h.updater.checkForUpdate(false);
    await h.updater.installUpdate();
    await h.updater.checkForUpdate(false);
    await h.updater.installUpdate();
    expect(names).toHaveLength(2);
    expect(names[0]).not.toBe(names[1]);
  });
});

describe("updateStatusText", () => {
  it.each<[UpdateState, string]>([
    [{ phase: "idle" }, ""],
    [{ phase: "uptodate" }, "You're on the latest version."],
    [{ phase: "available", version: "1.2.0", notes: "" }, "Update available: v1.2.0."],
    [{ phase: "downloading", pct: null }, "Downloading update…"],
    [{ phase: "downloading", pct: 42 }, "Downloading update… 42%"],
    [{ phase: "ready" }, "Update installed."],
  ])("%o", (s, text) => {
    expect(updateStatusText(s)).toBe(text);
  });
});
