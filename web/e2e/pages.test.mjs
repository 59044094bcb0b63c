// The built page in real Chromium: three windows of one profile over a fake native hub.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { blend, computedColors, contrast } from "./fixtures.mjs";
import { openWindows } from "./windows.mjs";

let main;
let overlay;
let region;

// One profile and one page per window for the whole file, as the shell has them.
const windows = openWindows(["main", "overlay", "region"], {
  prepare: () => defaultReplies(),
  opened: (pages) => ({ main, overlay, region } = pages),
});
const { hub } = windows;

function defaultReplies() {
  hub.reset().on("app_info", { name: "Tolm", version: "0.4.1", os: "linux", arch: "x86_64" });
}

async function resetPrefs() {
  await main.evaluate(() => localStorage.removeItem("tavik.prefs"));
}

async function reloadAll(...pages) {
  for (const page of pages) {
    await page.reload();
    await page.waitForSelector("#root > *");
  }
}

const tavik500 = (page) =>
  page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--tavik-500").trim());

describe("the three views", () => {
  it("render from the built assets with no policy violation or script error", async () => {
    await main.waitForSelector(".app .rail-item[data-tab='settings']");
    await overlay.waitForSelector(".overlay .overlay-brand");
    await region.waitForSelector(".region-veil");
    assert.equal(await main.locator("#root").getAttribute("data-view"), "main");
    assert.equal(await overlay.locator("#root").getAttribute("data-view"), "overlay");
    assert.equal(await region.locator("#root").getAttribute("data-view"), "region");
    for (const [page, transparent] of [[main, false], [overlay, true], [region, true]]) {
      assert.equal(await page.evaluate(() => document.body.classList.contains("overlay-page")), transparent);
    }
    assert.equal(await overlay.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgba(0, 0, 0, 0)");
    // The English interface pulls only the latin font files.
    await main.evaluate(() => document.fonts.ready);
    assert.equal(await main.evaluate(() => document.fonts.check("16px 'Inter Variable'")), true);
    const fonts = windows.server.requests.filter((p) => p.endsWith(".woff2"));
    assert.ok(fonts.some((p) => p.includes("inter-latin-wght")), fonts.join());
    assert.ok(!fonts.some((p) => p.includes("cyrillic")), fonts.join());
    await main.waitForFunction(() => document.querySelector("[data-status]")?.textContent === "Tolm v0.4.1 · linux/x86_64");
    assert.deepEqual(await hub.cspViolations(), []);
    assert.deepEqual(hub.errors, []);
  });

  it("call the shell with their label and key; a failed version call leaves the placeholder", async () => {
    hub.on("plugin:app|version", () => {
      throw "no version";
    });
    hub.calls.length = 0;
    try {
      await reloadAll(main);
      await main.waitForFunction(() => document.querySelector("[data-status]") !== null);
      const [call] = hub.callsOf("plugin:app|version");
      assert.deepEqual(call, { label: "main", cmd: "plugin:app|version", args: {}, key: "e2e-invoke-key" });
      // autoUpdateCheck is on by default: one silent check, and no message for "nothing newer".
      assert.equal(hub.callsOf("plugin:updater|check").length, 1);
      await main.click("[data-tab='settings']");
      await main.waitForFunction(() => document.querySelector("[data-settings-version]")?.textContent === "v…");
      assert.equal(await main.locator("[data-update-status]").count(), 0);
    } finally {
      defaultReplies();
    }
  });
});

describe("theme and preferences", () => {
  it("dark by default, light after the switch, and other windows read the stored choice", async () => {
    try {
      await resetPrefs();
      await reloadAll(main);
      assert.equal(await tavik500(main), "hsl(150 64% 50%)");
      assert.equal(await main.evaluate(() => document.documentElement.className), "dark oled");
      assert.equal(await main.evaluate(() => getComputedStyle(document.documentElement).colorScheme), "dark");

      await main.click("[data-action='theme']");
      await main.waitForFunction(() => !document.documentElement.classList.contains("dark"));
      assert.equal(await tavik500(main), "hsl(220 15% 25%)");
      const stored = JSON.parse(await main.evaluate(() => localStorage.getItem("tavik.prefs")));
      assert.equal(stored.dark, false);
      assert.equal(stored.oled, true);

      await reloadAll(overlay, region);
      for (const page of [overlay, region]) {
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);
        assert.equal(await tavik500(page), "hsl(220 15% 25%)");
      }

      await main.click("[data-action='theme']");
      await main.waitForFunction(() => document.documentElement.classList.contains("dark"));
      // The rail's toggle flips `dark` only.
      assert.deepEqual(JSON.parse(await main.evaluate(() => localStorage.getItem("tavik.prefs"))), { ...stored, dark: true });
      await reloadAll(overlay);
      assert.equal(await tavik500(overlay), "hsl(150 64% 50%)");
    } finally {
      await resetPrefs();
    }
  });

  it("the active rail item stands out from the rail in the dark theme", async () => {
    await resetPrefs();
    await reloadAll(main);
    await main.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
    const c = await main.evaluate(computedColors, {
      rail: [".rail", "backgroundColor"],
      active: [".rail-item--active", "backgroundColor"],
      text: [".rail-item--active", "color"],
    });
    const activeOnRail = contrast(c.active, c.rail);
    assert.ok(activeOnRail >= 3, `active item ${activeOnRail.toFixed(2)}:1 against the rail`);
    // The label on it stays readable.
    const under = blend(c.active, c.rail);
    assert.ok(contrast(c.text, under) >= 4.5, `label ${contrast(c.text, under).toFixed(2)}:1`);
  });

  it("a stored record of the wrong shape still renders every view", async () => {
    try {
      await main.evaluate(() =>
        localStorage.setItem("tavik.prefs", JSON.stringify({ cloudBackups: null, railOpen: "yes", locale: 5, dark: "x" })),
      );
      hub.errors.length = 0;
      await reloadAll(main, overlay, region);
      await main.waitForSelector(".rail.rail--open .rail-name");
      await overlay.waitForSelector(".overlay");
      await region.waitForSelector(".region-veil");
      assert.deepEqual(hub.errors, []);
    } finally {
      await resetPrefs();
    }
  });

  it("the main window shows its labels in Hindi when asked", async () => {
    try {
      await main.evaluate(() => localStorage.setItem("tavik.prefs", JSON.stringify({ locale: "hi" })));
      await reloadAll(main);
      assert.equal(await main.locator(".rail-item[data-tab='settings']").innerText(), "सेटिंग्स");
      assert.equal(await main.locator(".panel-h").innerText(), "सत्र — लाइव साक्षात्कार");
    } finally {
      await resetPrefs();
    }
  });
});
