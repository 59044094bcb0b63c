// The overlay and the region picker of the built page in Chromium at a device pixel ratio of 1.5,
// over the fake hub, beside the main window they talk to.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, describe, it } from "node:test";
import { OUTPUT } from "./fixtures.mjs";
import { openWindows } from "./windows.mjs";

let main;
let overlay;
let region;
let micOpen;

function replies() {
  micOpen = false;
  hub
    .reset()
    .on("mic_open_get", () => micOpen)
    .on("mic_open_set", ({ open }) => void (micOpen = open))
    .on("hotkeys_get", { "answer-latest": "ctrl+alt+a", "push-to-talk": "ctrl+alt+space" })
    .on("overlay_focusable", null)
    .on("overlay_toggle", null)
    .on("plugin:window|scale_factor", 1.5)
    .on("plugin:window|inner_size", { width: 630, height: 480 })
    .on("plugin:window|outer_position", { x: 75, y: 90 })
    .on("plugin:window|set_size", null)
    .on("plugin:window|set_position", null)
    .on("plugin:window|start_dragging", null)
    .on("plugin:window|close", null);
}

const { hub } = openWindows(["main", "overlay", "region"], {
  launch: { deviceScaleFactor: 1.5, viewport: { width: 420, height: 320 } },
  prepare: () => replies(),
  opened: (pages) => ({ main, overlay, region } = pages),
});

const emitsOf = (event) => hub.calls.filter((c) => c.cmd === "plugin:event|emit" && c.args.event === event);

async function until(probe, what) {
  for (let i = 0; i < 400; i++) {
    const v = await probe();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

describe("the region picker at device pixel ratio 1.5", () => {
  beforeEach(async () => {
    replies();
    await region.reload();
    await region.waitForSelector(".region-hint");
    hub.calls.length = 0;
  });

  const closed = () => until(() => hub.callsOf("plugin:window|close").length > 0, "the window to close");

  it("a drag from (100,100) to (40,220) sends the physical rectangle, then closes", async () => {
    assert.equal(await region.evaluate(() => window.devicePixelRatio), 1.5);
    assert.equal(
      await region.textContent(".region-hint"),
      "Drag to select — or use arrow keys (Shift = faster), Enter to set corners. Esc cancels.",
    );
    assert.ok(await region.evaluate(() => document.body.classList.contains("overlay-page")));
    await region.mouse.move(100, 100);
    await region.mouse.down();
    await region.mouse.move(70, 160);
    const box = await region.$eval(".region-rect", (e) => [e.style.left, e.style.top, e.style.width, e.style.height]);
    assert.deepEqual(box, ["70px", "100px", "30px", "60px"]);
    assert.equal(await region.$(".region-hint"), null);
    await region.mouse.move(40, 220);
    await region.mouse.up();
    await closed();
    const sent = emitsOf("region-selected");
    assert.deepEqual(sent.map((c) => c.args.payload), [{ x: 60, y: 150, w: 90, h: 180 }]);
    const order = hub.calls.map((c) => c.cmd);
    assert.ok(order.indexOf("plugin:event|emit") < order.indexOf("plugin:window|close"), order.join());
  });

  for (const [name, drag] of [
    ["a right click", async () => {
      await region.mouse.click(200, 200, { button: "right" });
    }],
    // 5 × 133 CSS pixels are 8 × 200 physical ones.
    ["an 8 × 200 drag", async () => {
      await region.mouse.move(10, 10);
      await region.mouse.down();
      await region.mouse.move(15, 143);
      await region.mouse.up();
    }],
  ]) {
    it(`${name} closes the picker and sends nothing`, async () => {
      await drag();
      await closed();
      assert.equal(emitsOf("region-selected").length, 0);
    });
  }

  it("a 9 × 9 rectangle is sent", async () => {
    await region.mouse.move(20, 20);
    await region.mouse.down();
    await region.mouse.move(26, 26);
    await region.mouse.up();
    await closed();
    assert.deepEqual(emitsOf("region-selected").map((c) => c.args.payload), [{ x: 30, y: 30, w: 9, h: 9 }]);
  });

  it("the keyboard alone marks a rectangle from the centre", async () => {
    await region.keyboard.press("Enter");
    await region.keyboard.press("ArrowLeft");
    await region.waitForSelector(".region-rect");
    for (let i = 0; i < 3; i++) await region.keyboard.press("Shift+ArrowRight");
    await region.keyboard.press("ArrowDown");
    await region.keyboard.press("ArrowDown");
    assert.equal(hub.callsOf("plugin:window|close").length, 0);
    await region.keyboard.press("Enter");
    await closed();
    // Centre (210,160); 140 right and 20 down.
    assert.deepEqual(emitsOf("region-selected").map((c) => c.args.payload), [{ x: 315, y: 240, w: 210, h: 30 }]);
  });

  it("Esc closes with nothing sent", async () => {
    await region.keyboard.press("ArrowUp");
    await region.waitForSelector(".region-cursor");
    await region.keyboard.press("Escape");
    await closed();
    assert.equal(emitsOf("region-selected").length, 0);
  });
});

describe("the overlay", () => {
  beforeEach(async () => {
    replies();
    await main.evaluate(() => localStorage.clear());
    await main.reload();
    await main.waitForSelector("[data-action='listen']");
    hub.calls.length = 0;
    await overlay.reload();
    await overlay.waitForSelector(".overlay .pill");
  });

  const pills = () => overlay.$$eval(".overlay-brand .pill", (els) => els.map((e) => e.textContent));

  it("reads the main window's status from the shell, shows it and flips the microphone through the main window", async () => {
    assert.equal(hub.callsOf("overlay_status_get").length, 1);
    assert.equal(emitsOf("overlay-hello").length, 0);
    assert.deepEqual(await pills(), ["○ idle", "🎙 mic: push-to-talk", "auto"]);
    assert.equal(await overlay.textContent(".overlay-empty"), "ctrl+alt+a answers the latest question.");
    assert.equal(await overlay.getAttribute(".ov-feather", "aria-label"), "Tolm");
    await overlay.click(".overlay-mic");
    await overlay.waitForSelector("text=🎙 mic: always on");
    assert.deepEqual(hub.callsOf("mic_open_set").map((c) => c.args), [{ open: true }]);
    assert.equal(await overlay.getAttribute(".overlay-mic", "aria-label"), "Mic always on — click for push-to-talk");
  });

  it("streams answers and archives the previous one", async () => {
    const info = { backend: "cloud", provider: "groq", model: "meta/llama-3.3-70b-versatile", question: "Why B-trees?" };
    await hub.emit("assist-started", info);
    await hub.emit("assist-mode", "new");
    await hub.emit("assist-token", "Because **pages**");
    await overlay.waitForSelector(".overlay-current strong");
    assert.ok(await overlay.$(".overlay-current .caret"));
    await hub.emit("assist-done", { latency_ms: 1234 });
    await overlay.waitForSelector("text=1.2s");
    assert.equal(await overlay.$(".overlay-current .caret"), null);
    assert.equal(await overlay.getAttribute("[aria-label='meta/llama-3.3-70b-versatile']", "class"), "pill pill--backend overlay-model");

    await hub.emit("assist-started", { ...info, backend: "cache", question: "" });
    await hub.emit("assist-token", "From the cache.");
    await hub.emit("assist-done", { latency_ms: 5 });
    await overlay.waitForSelector("text=↑ 1");
    assert.equal(await overlay.getAttribute(".overlay-prev", "aria-label"), "Answer to: Why B-trees?");
    assert.equal(await overlay.textContent(".overlay-prev"), "Because pages");
    assert.equal(await overlay.textContent(".overlay-current"), "From the cache.");
    assert.ok((await pills()).includes("⚡ llama-3.3-70b-v…"));
    // An answer meant for the main window only is not drawn here.
    await hub.emit("assist-token", " (main only)", "main");
    assert.equal(await overlay.textContent(".overlay-current"), "From the cache.");

    await hub.emit("overlay-clear");
    await overlay.waitForSelector(".overlay-empty");
  });

  it("in a crowded header the model's name gives way and the microphone's state stays readable", async () => {
    const size = overlay.viewportSize();
    await overlay.setViewportSize({ width: 330, height: size.height });
    try {
      await hub.emit("overlay-state", { listening: true, micOpen: false, pttDown: false, mode: "cloud", snaps: 12 }, "overlay");
      await hub.emit("assist-started", { backend: "cloud", provider: "nvidia", model: "deepseek-ai/deepseek-v4-pro-preview", question: "" });
      await hub.emit("assist-token", "Answer.");
      await hub.emit("assist-done", { latency_ms: 1234 });
      await hub.emit("solve-active", true);
      await overlay.waitForSelector("[data-retry]");
      const fits = (sel) => overlay.$eval(sel, (e) => [e.scrollWidth <= e.clientWidth, e.getBoundingClientRect().right]);
      const [micWhole, micRight] = await fits(".overlay-mic");
      assert.equal(await overlay.textContent(".overlay-mic"), "🔇 mic muted");
      assert.ok(micWhole, "the microphone's pill is cut");
      const brandRight = await overlay.$eval(".overlay-brand", (e) => e.getBoundingClientRect().right);
      assert.ok(micRight <= brandRight, `the microphone's pill ends at ${micRight}, past the header's ${brandRight}`);
      const [modelWhole] = await fits(".overlay-model");
      assert.ok(!modelWhole, "the model's name kept its width");
    } finally {
      await overlay.setViewportSize(size);
    }
  });

  // At 400 px and narrower the past answers' "↑ N" was cut off with the pills before it.
  it("at 330 px after a solve, with every pill up, the header's buttons stay in sight and take a click", async () => {
    const size = overlay.viewportSize();
    await overlay.setViewportSize({ width: 330, height: size.height });
    try {
      await hub.emit("overlay-state", { listening: true, micOpen: true, pttDown: false, mode: "cloud", snaps: 12 });
      for (const q of ["First?", "Second?"]) {
        await hub.emit("assist-started", { backend: "cloud", provider: "nvidia", model: "deepseek-ai/deepseek-v4-pro-preview", question: q });
        await hub.emit("assist-mode", "new");
        await hub.emit("assist-token", "Answer.");
        await hub.emit("assist-done", { latency_ms: 61234 });
      }
      await hub.emit("hotkey", "overlay-scroll");
      await hub.emit("solve-active", true);
      await overlay.waitForSelector("[data-retry]");
      const hide = await overlay.$eval(".overlay-hide", (e) => e.getBoundingClientRect().left);
      for (const action of ["retry-tle", "retry-wa", "retry-rte"]) {
        const sel = `[data-retry='${action}']`;
        const at = await overlay.$eval(sel, (e) => {
          const b = e.getBoundingClientRect();
          const x = b.left + b.width / 2;
          const y = b.top + b.height / 2;
          return { right: b.right, hit: document.elementFromPoint(x, y)?.closest("[data-retry]")?.getAttribute("data-retry") ?? null };
        });
        assert.ok(at.right <= hide, `${action} ends at ${at.right}, past the hide button at ${hide}`);
        assert.equal(at.hit, action);
        hub.calls.length = 0;
        await overlay.click(sel);
        await until(() => emitsOf("solve-retry").some((c) => c.args.payload === action), `${action} sent`);
      }
      for (const sel of ["button[aria-label^='Past answers']", "button[aria-label^='Auto-scrolling']"]) {
        const at = await overlay.$eval(sel, (e) => {
          const b = e.getBoundingClientRect();
          const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
          return { right: b.right, whole: e.scrollWidth <= e.clientWidth, hit: !!hit && e.contains(hit) };
        });
        assert.ok(at.right <= hide && at.whole && at.hit, `${sel}: ${JSON.stringify(at)}, the hide button at ${hide}`);
      }
      assert.equal(await overlay.textContent("button[aria-label^='Past answers']"), "↑ 1");
    } finally {
      await hub.emit("solve-active", false);
      // The teleprompter stops by itself at the end of the answers; else its pill stops it.
      await overlay.click("button.pill--local[aria-label^='Auto-scrolling']", { timeout: 1_000 }).catch(() => {});
      await overlay.setViewportSize(size);
    }
  });

  it("the typed-question box asks the shell, which hands the question to the main window, and closes with Esc", async () => {
    await hub.emit("hotkey", "overlay-chat");
    await overlay.waitForSelector(".overlay-composer input:focus");
    assert.equal(await overlay.getAttribute(".overlay-composer input", "placeholder"), "Ask anything — Enter to send, Esc to close");
    await overlay.keyboard.type("  What is a mutex?  ");
    await overlay.keyboard.press("Enter");
    await until(() => hub.callsOf("overlay_ask").length === 1, "the question");
    assert.deepEqual(hub.callsOf("overlay_ask")[0].args, { question: "What is a mutex?" });
    assert.equal(emitsOf("overlay-ask").length, 0);
    // The main window answers it as a typed chat question.
    await until(() => hub.callsOf("assist_generate").length === 1, "the main window's request");
    const asked = hub.callsOf("assist_generate")[0];
    assert.equal(asked.label, "main");
    assert.equal(asked.args.args.question, "What is a mutex?");
    assert.equal(asked.args.args.chat, true);
    assert.equal(await overlay.inputValue(".overlay-composer input"), "");
    await overlay.keyboard.press("Escape");
    await overlay.waitForSelector(".overlay-composer", { state: "detached" });
    await until(() => hub.callsOf("overlay_focusable").length === 1, "the focus release");
    assert.deepEqual(hub.callsOf("overlay_focusable")[0].args, { on: false });
  });

  it("the bar drags the window, its buttons do not; the hide button hides", async () => {
    await overlay.mouse.move(300, 10);
    await overlay.mouse.down();
    await overlay.mouse.up();
    await until(() => hub.callsOf("plugin:window|start_dragging").length === 1, "the drag");
    await overlay.click(".overlay-hide");
    await until(() => hub.callsOf("overlay_toggle").length === 1, "the hide");
    await overlay.click(".overlay-mic");
    // The click has gone all the way round once the main window switched the microphone.
    await until(() => hub.callsOf("mic_open_set").length === 1, "the microphone switch");
    assert.equal(hub.callsOf("plugin:window|start_dragging").length, 1);
  });

  it("the teleprompter crawls to the end of a finished answer and stops there", async () => {
    const long = Array.from({ length: 60 }, (_, i) => `Line ${i} of a long answer.`).join("\n\n");
    await hub.emit("assist-started", { backend: "local", model: "qwen", question: "" });
    await hub.emit("assist-token", long);
    await hub.emit("assist-done", { latency_ms: 10 });
    await hub.emit("crawl-wpm", 6000);
    await hub.emit("hotkey", "overlay-scroll");
    await overlay.waitForSelector("text=▶ scroll");
    const start = await overlay.$eval(".overlay-content", (e) => e.scrollTop);
    await overlay.waitForSelector("text=▶ scroll", { state: "detached", timeout: 60_000 });
    const end = await overlay.$eval(".overlay-content", (e) => [e.scrollTop + e.clientHeight, e.scrollHeight]);
    assert.ok(end[0] >= end[1] - 1 && end[0] > start, `${start} ${end}`);
    mkdirSync(OUTPUT, { recursive: true });
    const file = join(OUTPUT, "overlay-chromium.png");
    await overlay.screenshot({ path: file });
    console.log(`screenshot: ${file}`);
  });

  it("the window rectangle is restored and saved in physical pixels", async () => {
    await overlay.evaluate(() => localStorage.setItem("overlayRect", JSON.stringify({ w: 500, h: 360, x: -40, y: 30 })));
    hub.calls.length = 0;
    await overlay.reload();
    await until(() => hub.callsOf("plugin:window|set_position").length === 1, "the restore");
    // Only the rectangle: the opacity the overlay sets at start may land before or after it.
    const rect = ["plugin:window|set_size", "plugin:window|set_position"];
    const ops = hub.calls.filter((c) => rect.includes(c.cmd)).map((c) => [c.cmd, c.args]);
    assert.deepEqual(ops, [
      ["plugin:window|set_size", { value: { Physical: { width: 500, height: 360 } } }],
      ["plugin:window|set_position", { value: { Physical: { x: 0, y: 30 } } }],
    ]);
    await hub.emit("window-moved", { x: 75, y: 90 }, "overlay");
    await hub.emit("window-resized", { width: 630, height: 480 }, "overlay");
    await until(
      () => overlay.evaluate(() => localStorage.getItem("overlayRect")).then((v) => v?.includes("630")),
      "the save",
    );
    assert.deepEqual(JSON.parse(await overlay.evaluate(() => localStorage.getItem("overlayRect"))), {
      w: 630,
      h: 480,
      x: 75,
      y: 90,
    });
    assert.equal(hub.callsOf("plugin:window|inner_size").length, 1);
  });
});
