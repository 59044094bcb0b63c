// A stand-in for the native side of the bridge: each page gets the window label and invoke key
// the shell would inject, its calls are recorded and answered from a script of replies, and
// events are delivered with their target as the shell does: to every page, or to the page of the
// window they are sent to only. The overlay's commands work as the shell's do.

const KEY = "e2e-invoke-key";

export class FakeHub {
  constructor(context) {
    this.context = context;
    this.pages = new Map();
    this.calls = [];
    this.replies = new Map();
    this.violations = [];
    this.errors = [];
    // The control window's status as the shell keeps it for the overlay.
    this.overlayStatus = null;
  }

  // Forgets every reply but the ones each page's start-up asks for; a test file adds its own, or
  // overrides these, with `on`.
  reset() {
    this.replies.clear();
    return this.on("plugin:app|version", "0.4.1")
      .on("plugin:updater|check", null)
      .on("mic_open_get", false)
      .on("hotkeys_get", {})
      .on("hotkey_actions_get", [
        { action: "answer-latest", label: "Answer latest" },
        { action: "panic-hide", label: "Panic hide" },
      ])
      .on("overlay_status_get", () => this.overlayStatus)
      .on("overlay_status_set", async ({ listening, micOpen, pttDown, mode, snaps }) => {
        this.overlayStatus = { listening, micOpen, pttDown, mode, snaps: snaps ?? 0 };
        await this.emit("overlay-state", this.overlayStatus, "overlay");
      })
      .on("overlay_ask", async ({ question }) => {
        await this.emit("overlay-ask", question, "main");
      });
  }

  // reply: a value, or a function (args, label) returning a value; throw (or reject) for {err}.
  on(cmd, reply) {
    this.replies.set(cmd, typeof reply === "function" ? reply : () => reply);
    return this;
  }

  async page(label, url) {
    const page = await this.context.newPage();
    await page.exposeBinding("__tolmHubCall", (_source, message) => this.#call(label, message));
    await page.addInitScript(
      ({ label, key }) => {
        Object.defineProperty(window, "__TOLM__", { value: Object.freeze({ label, key }) });
        window.webkit = {
          messageHandlers: { tolm: { postMessage: (m) => window.__tolmHubCall(m) } },
        };
        window.__cspViolations = [];
        document.addEventListener("securitypolicyviolation", (e) =>
          window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`),
        );
      },
      { label, key: KEY },
    );
    page.on("pageerror", (e) => this.errors.push(`${label}: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error") this.errors.push(`${label}: ${m.text()}`);
    });
    this.pages.set(label, page);
    if (url) await page.goto(url);
    return page;
  }

  async #call(label, message) {
    const { cmd, args, key } = message ?? {};
    this.calls.push({ label, cmd, args, key });
    if (key !== KEY) return { err: "invalid invoke key" };
    if (cmd === "plugin:event|emit") {
      await this.emit(args.event, args.payload ?? null, null);
      return { ok: null };
    }
    const reply = this.replies.get(cmd);
    if (!reply) return { err: `Command ${cmd} not found` };
    try {
      return { ok: (await reply(args, label)) ?? null };
    } catch (e) {
      return { err: typeof e === "string" ? e : e.message };
    }
  }

  async emit(event, payload, target = null) {
    await this.emitBatch([[event, payload, target]]);
  }

  // Events the shell hands over in one main-loop turn: [event, payload, target?] entries, in order.
  async emitBatch(entries) {
    const batch = entries.map(([event, payload, target = null]) => [event, payload, target]);
    await Promise.all(
      [...this.pages].map(([label, p]) => {
        const own = batch.filter(([, , target]) => target === null || target === label);
        if (own.length === 0) return undefined;
        return p.evaluate((b) => window.__tolmDeliver?.(b), own).catch(() => {});
      }),
    );
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async cspViolations() {
    const out = [];
    for (const [label, p] of this.pages) {
      const v = await p.evaluate(() => window.__cspViolations ?? []).catch(() => []);
      out.push(...v.map((x) => `${label}: ${x}`));
    }
    return out;
  }
}
