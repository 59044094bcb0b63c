// Solving a coding problem from the Session tab in Chromium over the fake hub: canned model replies,
// a scripted verifier, and the board as the main window and the overlay draw it.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import { openWindows } from "./windows.mjs";

let main;
let overlay;

const fence = "```";
const PROBLEM = [
  "Sum two numbers.",
  "",
  "Input",
  fence,
  "1 2",
  fence,
  "Output",
  fence,
  "3",
  fence,
  "",
  "Input",
  fence,
  "5 5",
  fence,
  "Output",
  fence,
  "10",
  fence,
].join("\n");
const code = (body) => `Read both, add.\n\n${fence}python\n${body}\n${fence}\n`;
const GOOD = code("a, b = map(int, input().split())\nprint(a + b)");
const BAD = code("print(3)");

const PROVIDERS = [
  { id: "gemini", name: "Gemini", default_model: "gemini-flash-latest", local: false },
  { id: "groq", name: "Groq", default_model: "llama", local: false, traits: { four_step: true, cleans_screen_text: true } },
  { id: "nvidia", name: "NVIDIA", default_model: "", local: false, traits: { long_thinking: true } },
  { id: "openrouter", name: "OpenRouter", default_model: "", local: false },
];

// Per provider: the questions it was asked, and its replies in order (a function may wait).
let asked;
let script;

function replies() {
  asked = {};
  script = {};
  hub
    .reset()
    .on("hotkeys_get", { "solve-clipboard": "ctrl+alt+x" })
    .on("provider_list", { providers: PROVIDERS, errors: [] })
    .on("overlay_show", null)
    .on("overlay_focusable", null)
    .on("assist_cancel", null)
    .on("clipboard_text", PROBLEM)
    .on("assist_generate", async ({ args }) => {
      (asked[args.cloudProvider] ??= []).push(args.question);
      const next = script[args.cloudProvider]?.shift();
      return typeof next === "function" ? next() : (next ?? "");
    })
    // The first sample passes whatever the code; the second only with the code that adds.
    .on("verify_solution", ({ code }) =>
      code.includes("input()")
        ? { passed: 2, total: 2, note: "", fail_input: "", fail_expected: "", fail_got: "" }
        : { passed: 1, total: 2, note: "sample 2 wrong output", fail_input: "5 5", fail_expected: "10", fail_got: "3" },
    );
}

async function withPrefs(prefs) {
  await main.evaluate((p) => localStorage.setItem("tavik.prefs", JSON.stringify(p)), prefs);
  await main.reload();
  await main.waitForSelector("[data-action='solve-clipboard']");
  await overlay.reload();
  await overlay.waitForSelector(".overlay");
  hub.calls.length = 0;
}

const { hub } = openWindows(["main", "overlay"], {
  prepare: () => replies(),
  opened: (pages) => ({ main, overlay } = pages),
});
beforeEach(() => replies());

const headings = (page, scope) => page.$$eval(`${scope} h2`, (els) => els.map((e) => e.textContent));
const emitsOf = (event) =>
  hub.calls.filter((c) => c.cmd === "plugin:event|emit" && c.args.event === event).map((c) => c.args.payload);

function gate() {
  let open;
  const promise = new Promise((r) => (open = r));
  return { answer: () => promise, open };
}

describe("solving from the Session tab", () => {
  it("a clipboard solve with gemini and groq repairs gemini's code to 2/2 in both windows, and retries", async () => {
    await withPrefs({ cloudProvider: "gemini", cloudBackups: [{ provider: "groq", model: "" }] });
    script.gemini = [BAD, GOOD];
    script.groq = ["1. Restate — add.", GOOD, "verified — no issues"];
    const title = await main.getAttribute("[data-action='solve-clipboard']", "title");
    assert.match(title, /then ctrl\+alt\+x\)/);
    assert.match(await main.getAttribute("[data-action='solve-screen']", "title"), /the screenshot itself is sent to Gemini/);

    await main.click("[data-action='solve-clipboard']");
    const done = ["Gemini — ✅ 2/2 samples", "Groq — ✅ 2/2 samples"];
    await main.waitForFunction(
      (want) => JSON.stringify([...document.querySelectorAll(".answer h2")].map((e) => e.textContent)) === want,
      JSON.stringify(done),
    );
    await overlay.waitForFunction(
      (want) => JSON.stringify([...document.querySelectorAll(".overlay-current h2")].map((e) => e.textContent)) === want,
      JSON.stringify(done),
    );
    assert.equal(await main.inputValue("#q"), "Solve on 2 model(s)");
    // A clean review ends groq's route after three calls.
    assert.equal(asked.groq.length, 3);
    assert.equal(asked.gemini.length, 2);
    assert.match(asked.gemini[1], /print\(3\)/);
    assert.equal(hub.callsOf("overlay_show").length, 1);
    // The solve's end carries how long it took, and the Session tab says so.
    const ends = emitsOf("compare-done");
    assert.deepEqual(ends, [{ latency_ms: ends[0].latency_ms, backend: "cloud", provider: "compare", model: "", question: "Solve" }]);
    assert.ok(Number.isInteger(ends[0].latency_ms) && ends[0].latency_ms >= 0, JSON.stringify(ends));
    await main.waitForSelector(`text=Answered in ${ends[0].latency_ms} ms`);
    assert.deepEqual(hub.callsOf("verify_solution")[0].args.samples, [["1 2", "3"], ["5 5", "10"]]);

    // The verdict buttons appear in both windows; the overlay's reach the main window as hotkeys.
    await main.waitForSelector("[data-retry='TLE']");
    await overlay.waitForSelector("[data-retry='retry-tle']");
    for (let round = 1; round <= 2; round++) {
      // The same code again: it is rejected once however often the verdict is given.
      script.gemini = [`Round ${round}.\n\n${GOOD}`];
      script.groq = ["plan", GOOD, "verified — no issues"];
      await overlay.click("[data-retry='retry-tle']");
      await main.waitForFunction(
        (round) =>
          document.querySelector(".answer")?.textContent.includes(`Round ${round}.`) &&
          document.querySelector(".answer h2")?.textContent === "Gemini — ✅ 2/2 samples",
        round,
      );
      const retry = asked.gemini.at(-1);
      assert.equal(retry.split("A previous solution FAILED:").length, 2, retry);
      assert.equal(retry.split("Rejected attempt").length, 2, retry);
    }
    assert.equal(asked.gemini.length, 4);
    assert.deepEqual(hub.errors, []);
  });

  it("with only nvidia the solve is done at once while the board keeps refreshing", async () => {
    await withPrefs({ cloudProvider: "nvidia", cloudBackups: [] });
    const slow = gate();
    script.nvidia = [slow.answer];
    await main.click("[data-action='solve-clipboard']");
    await main.waitForSelector("[data-retry='TLE']");
    await main.waitForSelector("[data-action='generate']");
    assert.deepEqual(await headings(main, ".answer"), ["NVIDIA"]);
    slow.open(GOOD);
    await main.waitForFunction(() => document.querySelector(".answer h2")?.textContent === "NVIDIA — ✅ 2/2 samples");
    await overlay.waitForFunction(() => document.querySelector(".overlay-current h2")?.textContent === "NVIDIA — ✅ 2/2 samples");
    assert.ok(emitsOf("compare-refresh").length >= 2);
  });

  it("openrouter gives up after 45 seconds", async () => {
    await main.clock.install();
    await withPrefs({ cloudProvider: "openrouter", cloudBackups: [] });
    await main.clock.resume();
    const slow = gate();
    script.openrouter = [slow.answer];
    await main.click("[data-action='solve-clipboard']");
    await main.waitForSelector("[data-action='stop-answer']");
    await main.clock.fastForward(45_000);
    await main.waitForSelector("text=(still thinking after 45s — no answer in time)");
    await overlay.waitForSelector("text=(still thinking after 45s — no answer in time)");
    await main.waitForSelector("[data-action='generate']");
    slow.open(GOOD);
    assert.equal(hub.callsOf("verify_solution").length, 0);
  });
});

// The default main window is 420 × 600; the notice must be in sight there, and in the overlay, for
// the Solve screen button and for the hotkey alike, whatever the workspace's scroll.
describe("while the desktop asks about a screenshot", () => {
  const NOTICE = "Your desktop is asking whether Tolm may take a screenshot";

  // Where the notice is, in CSS pixels of the page's viewport; null when it is not drawn.
  const noticeBox = (page) =>
    page.evaluate(() => {
      const n = document.querySelector("[data-screenshot-dialog]");
      if (!n) return null;
      const r = n.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, text: n.textContent, height: innerHeight };
    });

  it("the notice is at the top of the main window's visible area and in the overlay", async () => {
    await main.setViewportSize({ width: 420, height: 600 });
    try {
      await withPrefs({ cloudProvider: "groq", cloudBackups: [] });
      const starts = [
        ["the Solve screen button", () => main.click("[data-action='solve-screen']")],
        ["the solve-screen hotkey", () => hub.emit("hotkey", "solve-screen")],
      ];
      for (const [way, start] of starts) {
        // The user has scrolled the workspace down to the answer.
        await main.evaluate(() => document.querySelector("main")?.scrollTo(0, 10_000));
        const asked = gate();
        hub.on("solve_screen", async () => {
          await hub.emit("screenshot-dialog", true);
          await asked.answer();
          await hub.emit("screenshot-dialog", false);
          return "";
        });
        await start();
        for (const [page, name] of [
          [main, "main"],
          [overlay, "overlay"],
        ]) {
          await page.waitForSelector("[data-screenshot-dialog]");
          const box = await noticeBox(page);
          assert.ok(box?.text.startsWith(NOTICE), `${way}, ${name}: ${JSON.stringify(box)}`);
          // Whole, and within the top fifth of the window.
          assert.ok(box.top >= 0 && box.bottom <= box.height && box.top < box.height / 5, `${way}, ${name}: ${JSON.stringify(box)}`);
        }
        asked.open();
        await main.waitForSelector("[data-screenshot-dialog]", { state: "detached" });
        await overlay.waitForSelector("[data-screenshot-dialog]", { state: "detached" });
        await main.waitForSelector("text=No text found on the screen.");
      }
    } finally {
      await main.setViewportSize({ width: 1100, height: 720 });
    }
  });
});
