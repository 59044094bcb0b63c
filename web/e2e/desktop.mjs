// The real program under scripts/with-desktop, driven through its test host's control socket.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { xwdToPng } from "./xwd.mjs";

export const build = process.env.TOLM_BUILD;
// The version the build gives the program (CMake's project version).
export const version = build && readFileSync(join(build, "CMakeCache.txt"), "utf8").match(/^CMAKE_PROJECT_VERSION:STATIC=(.*)$/m)?.[1];
export const output = process.env.TOLM_OUTPUT ?? join(build ?? ".", "test-output", "web");
// xwd reads what X holds for a window; pages drawn with GL compositing never reach it on Xvfb.
export const drawn = { WEBKIT_DISABLE_COMPOSITING_MODE: "1" };

// How long a start of the program (or the test host) and its web process may take, up to its
// first drawn page: about 10 s on an idle machine, 20 s to set-up and over 40 s to the first page
// with every core busy.
export const STARTING_MS = 120_000;

export async function eventually(probe, limitMs = 30_000, what = "condition") {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const v = await probe().catch(() => null);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// The test host's control socket (tests/e2e/control_server.h): lines of JSON, answered by id. The
// host runs the real program's set-up and dispatcher.
export class Control {
  constructor(path) {
    this.path = path;
    this.next = 1;
    this.waiting = new Map();
    this.buffer = "";
  }
  connect() {
    return new Promise((resolve, reject) => {
      const s = createConnection(this.path);
      s.once("connect", () => {
        this.socket = s;
        s.on("data", (d) => this.#read(d));
        resolve(true);
      });
      s.once("error", reject);
    });
  }
  #read(data) {
    this.buffer += data.toString("utf8");
    let nl;
    while ((nl = this.buffer.indexOf("\n")) >= 0) {
      const reply = JSON.parse(this.buffer.slice(0, nl));
      this.buffer = this.buffer.slice(nl + 1);
      this.waiting.get(reply.id)?.(reply);
      this.waiting.delete(reply.id);
    }
  }
  request(req, limitMs = 15_000) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        reject(new Error(`no answer to ${JSON.stringify(req).slice(0, 80)}`));
      }, limitMs);
      this.waiting.set(id, (r) => {
        clearTimeout(timer);
        resolve(r);
      });
      this.socket.write(JSON.stringify({ id, ...req }) + "\n");
    });
  }
  async js(label, body) {
    const r = await this.request({ op: "js", label, js: body });
    if ("err" in r) throw new Error(r.err);
    return r.ok;
  }
  // A command called as the page of `label` would call it: its reply, {ok} or {err}.
  async call(label, cmd, args = {}) {
    const r = await this.request({ op: "call", label, cmd, args });
    if ("err" in r) throw new Error(r.err);
    return r.ok;
  }
  // The first event named `event` that the page of `label` received: {event, payload, target}.
  async waitEvent(label, event, limitMs = 15_000) {
    const r = await this.request({ op: "wait_event", label, event, limit_ms: limitMs }, limitMs + 5_000);
    if ("err" in r) throw new Error(r.err);
    return r.ok;
  }
  close() {
    this.socket?.destroy();
  }
}

// Writes a picture of the process's visible main window to the test output; returns its size.
export async function screenshot(pid, name) {
  const id = await eventually(
    async () => {
      const out = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid), "--name", "^Tolm$"], {
        encoding: "utf8",
      });
      return out.trim().split("\n")[0] || null;
    },
    STARTING_MS,
    "the main window",
  );
  return windowPicture(id, name);
}

// Writes a picture of the X window `id` to the test output; returns its size.
export function windowPicture(id, name) {
  const png = xwdToPng(execFileSync("xwd", ["-id", String(id), "-silent"], { maxBuffer: 64 << 20 }));
  mkdirSync(output, { recursive: true });
  const file = join(output, name);
  writeFileSync(file, png);
  console.log(`screenshot: ${file}`);
  return png.length;
}

export async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  await Promise.race([exited, sleep(10_000)]);
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
}

