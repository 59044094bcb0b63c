// The main window's rail and Settings tab in Chromium over the fake hub: real key presses, real
// range inputs and focus events.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { beforeEach, describe, it } from "node:test";
import { OUTPUT } from "./fixtures.mjs";
import { openWindows } from "./windows.mjs";

let main;

const MAP = { "answer-latest": "ctrl+shift+space", "push-to-talk": "ctrl+alt+space", "overlay-scroll": "ctrl+shift+down" };

function replies() {
  let errors = "";
  hub
    .reset()
    .on("app_info", { name: "Tolm", version: "0.4.1", os: "linux", arch: "x86_64" })
    .on("provider_list", {
      providers: [
        { id: "ollama", name: "Ollama", default_model: "", local: true },
        { id: "groq", name: "Groq", default_model: "llama-3.3-70b", local: false },
        { id: "gemini", name: "Gemini", default_model: "gemini-flash", local: false },
      ],
      errors: [],
    })
    .on("hotkey_errors_get", () => errors)
    .on("hotkeys_get", MAP)
    .on("hotkeys_set", () => null)
    .on("hotkeys_suspend", null)
    .on("context_get", {})
    .on("capture_protect_get", false)
    .on("capture_protect_set", ({ on }) => {
      if (on) throw "content protection is not available on X11";
      return null;
    })
    .on("overlay_click_through_get", false)
    .on("taskbar_hide_get", false)
    .on("hotkey_force_get", false)
    .on("setup_check", { whisper_ok: true, whisper_path: "/m/ggml-small.en.bin", ollama_ok: false, models: [] })
    .on("secret_slots", [true, false, false, false, false])
    .on("secret_set", null)
    .on("warm_model", null)
    .on("whisper_preload", null)
    .on("packs_list", { dir: "/data/plugins", packs: [] })
    .on("diag_get", { answer_samples: 4, answer_p50_ms: 30, answer_p95_ms: 40, hotkey_errors: "" });
  return { setErrors: (text) => (errors = text) };
}

const { hub } = openWindows(["main"], {
  prepare: () => replies(),
  opened: (pages) => ({ main } = pages),
});

let control;
beforeEach(async () => {
  control = replies();
  await main.evaluate(() =>
    localStorage.setItem("tavik.prefs", JSON.stringify({ whisperPath: "/m/ggml-small.en.bin", mode: "auto", cloudProvider: "groq" })),
  );
  await main.reload();
  await main.waitForSelector("[data-status]");
  hub.calls.length = 0;
});

const argsOf = (cmd) => hub.callsOf(cmd).map((c) => c.args);
async function until(probe, what) {
  for (let i = 0; i < 400; i++) {
    if (await probe()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`never: ${what}`);
}

describe("the main window", () => {
  it("shows the platform in the status line; refused capture protection stays off and says why", async () => {
    assert.equal(await main.textContent("[data-status]"), "Tolm v0.4.1 · linux/x86_64");
    assert.equal(await main.textContent("[data-action='capture'] .rail-text"), "Visible");
    await main.click("[data-action='capture']");
    await main.waitForSelector("[data-capture-error]");
    assert.equal(await main.textContent("[data-capture-error]"), "content protection is not available on X11");
    assert.equal(await main.textContent("[data-action='capture'] .rail-text"), "Visible");
    assert.deepEqual(argsOf("capture_protect_set"), [{ on: true }]);
    assert.deepEqual(hub.errors, []);
  });

  it("the warning box follows the focus and Retry registers the applied map again", async () => {
    assert.equal(await main.$(".hk-warn"), null);
    control.setErrors("answer-latest (ctrl+shift+space): HotKey already registered; push-to-talk (ctrl+alt+space): HotKey already registered");
    await main.evaluate(() => window.dispatchEvent(new Event("focus")));
    await main.waitForSelector(".hk-warn");
    assert.match(await main.textContent(".hk-warn-head"), /^⌨ 2 shortcuts unavailable — everything else works\. Retry$/);
    assert.deepEqual(await main.$$eval(".hk-warn-list li:first-child .hk-warn-combo", (k) => k.map((e) => e.textContent)), [
      "Ctrl",
      "Shift",
      "Space",
    ]);
    control.setErrors("");
    await main.click("[data-action='retry-hotkeys']");
    await main.waitForSelector(".hk-warn", { state: "detached" });
    assert.deepEqual(argsOf("hotkeys_set"), [{ hotkeys: MAP }]);
  });
});

describe("the Settings tab", () => {
  it("records keys pressed on the keyboard with the shortcuts suspended, and applies them", async () => {
    await main.click("[data-tab='settings']");
    await main.click("[data-block='hotkeys'] summary");
    const input = "[data-hotkey='answer-latest'] input";
    const suspends = () => argsOf("hotkeys_suspend").map((a) => a.on);

    await main.click("[data-record='answer-latest']");
    await main.keyboard.press("Shift");
    await main.keyboard.press("Escape");
    await main.waitForSelector("[data-record='answer-latest']:text('Record')");
    assert.equal(await main.inputValue(input), "ctrl+shift+space");
    assert.equal(await main.isDisabled("[data-action='apply-hotkeys']"), true);

    await main.click("[data-record='answer-latest']");
    await main.keyboard.press("Control+Alt+k");
    await until(async () => (await main.inputValue(input)) === "ctrl+alt+k", "the recorded combination");
    await main.click("[data-action='apply-hotkeys']");
    await until(() => hub.callsOf("hotkeys_set").length === 1, "hotkeys_set");
    assert.deepEqual(argsOf("hotkeys_set"), [{ hotkeys: { ...MAP, "answer-latest": "ctrl+alt+k" } }]);
    await main.waitForSelector("[data-action='apply-hotkeys']:disabled");
    // Each modifier pressed alone suspends again, restarting the program's time limit.
    await until(() => suspends().length === 7, "seven suspend calls");
    assert.deepEqual(suspends(), [true, true, false, true, true, true, false]);

    // Leaving the tab while recording gives the shortcuts back.
    await main.click("[data-record='panic-hide']");
    await main.click("[data-tab='session']");
    await until(() => suspends().length === 9, "nine suspend calls");
    assert.deepEqual(suspends().slice(7), [true, false]);
  });

  it("the sliders store their values and tell the overlay", async () => {
    await main.click("[data-tab='settings']");
    const [opacity, pace] = await main.$$(".opacity-slider");
    await opacity.fill("35");
    await pace.fill("240");
    await until(() => hub.calls.filter((c) => c.cmd === "plugin:event|emit").length >= 2, "both events");
    const emits = hub.calls.filter((c) => c.cmd === "plugin:event|emit").map((c) => [c.args.event, c.args.payload]);
    assert.deepEqual(emits.filter(([e]) => e === "overlay-opacity" || e === "crawl-wpm"), [
      ["overlay-opacity", 0.35],
      ["crawl-wpm", 240],
    ]);
    const stored = JSON.parse(await main.evaluate(() => localStorage.getItem("tavik.prefs")));
    assert.equal(stored.overlayOpacity, 0.35);
    assert.equal(stored.crawlWpm, 240);
    assert.equal(await main.textContent("[data-wpm]"), "240 wpm");
  });

  it("saves a backup key into the next free slot and shows the diagnostics; a picture is kept", async () => {
    await main.click("[data-tab='settings']");
    await main.waitForSelector("[data-provider='groq'] [data-slot='0']");
    assert.equal(await main.textContent("[data-provider='groq'] [data-slot='0']"), "🔑 Key saved · clear");
    await main.fill("[data-provider='groq'] input", "gsk-backup");
    await main.click("[data-provider='groq'] [data-action='save-key']");
    await until(() => hub.callsOf("secret_set").length === 1, "secret_set");
    assert.deepEqual(argsOf("secret_set"), [{ provider: "groq", key: "gsk-backup", index: 1 }]);

    // Showing the tab loads the packs once, the block drawn open does not load them again, and
    // opening the block after closing it does.
    assert.equal(hub.callsOf("packs_list").length, 1);
    await main.click("[data-block='persona'] summary");
    await main.click("[data-block='persona'] summary");
    await until(() => hub.callsOf("packs_list").length === 2, "packs on opening Persona");

    await main.click("[data-block='diagnostics'] summary");
    await main.waitForSelector(".diag-row");
    const rows = await main.$$eval(".diag-row", (r) => r.map((e) => e.textContent));
    assert.equal(rows.find((r) => r.startsWith("Answer latency")), "Answer latencyp50 30 ms · p95 40 ms (4 answers this run)");
    assert.equal(await main.textContent("[data-row='ollama'] .pill"), "✗ not found");
    await mkdir(OUTPUT, { recursive: true });
    const file = join(OUTPUT, "settings-chromium.png");
    await main.screenshot({ path: file, fullPage: true });
    console.log(`screenshot: ${file}`);
    assert.deepEqual(hub.errors, []);
  });
});
