// The page in WebKitGTK, served by the shell from the embedded assets with its policy. Runs inside
// scripts/with-desktop:  node --test e2e/webkit.mjs   with TOLM_BUILD (the CMake build folder) and
// TOLM_OUTPUT (where the screenshots of the main window go).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer, request } from "node:http";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { build, Control, drawn, eventually, screenshot, STARTING_MS, stop, version, windowPicture } from "./desktop.mjs";
import { xwdImage } from "./xwd.mjs";
import { startFakeLlm, writeFakeProvider } from "./fake-llm.mjs";

const runtime = process.env.XDG_RUNTIME_DIR;

// What a view reports about itself once it has rendered: which view, whether the style sheet and
// the font files got through the policy.
const INSPECT = `
  const doc = (typeof frameId === 'string') ? document.getElementById(frameId).contentDocument : document;
  const win = doc.defaultView;
  await doc.fonts.ready;
  // Style and layout of what is shown now start the loads of the faces it needs.
  doc.body.getBoundingClientRect();
  // WebKit gives a face that is still loading in its swap period (font-display: swap) the status
  // "error", as it does a failed one; so each face that has started loading is waited for and
  // judged by how its load ended.
  const faces = [...doc.fonts];
  const started = faces.map((f) => f.status !== 'unloaded');
  const ends = await Promise.all(faces.map((f, i) => (started[i] ? f.loaded.then(() => 'loaded', () => 'error') : 'unloaded')));
  return {
    origin: win.location.origin,
    view: doc.getElementById('root')?.dataset.view ?? null,
    rendered: (doc.getElementById('root')?.children.length ?? 0) > 0,
    bodyClass: doc.body.className,
    rootClass: doc.documentElement.className,
    stored: win.localStorage.getItem('tavik.prefs'),
    tavik: win.getComputedStyle(doc.documentElement).getPropertyValue('--tavik-500').trim(),
    rules: [...doc.styleSheets].reduce((n, s) => n + s.cssRules.length, 0),
    fontErrors: faces.filter((f, i) => ends[i] === 'error').map((f) => f.family + ' ' + f.weight + ' ' + f.unicodeRange.slice(0, 20)),
    fontsLoaded: faces.filter((f, i) => ends[i] === 'loaded').map((f) => f.family),
  };`;

describe("the page in WebKitGTK", { skip: !build && "TOLM_BUILD is not set" }, () => {
  let host;
  let control;

  before(async () => {
    const path = join(runtime, "tolm-web-control");
    host = spawn(join(build, "tests/e2e/tolm_test_host"), [], {
      env: { ...process.env, ...drawn, TOLM_TEST_CONTROL: path },
      stdio: ["ignore", "inherit", "inherit"],
    });
    control = new Control(path);
    await eventually(() => control.connect(), STARTING_MS, "the test host's control socket");
  });
  after(async () => {
    control?.close();
    await stop(host);
  });

  async function rendered(label) {
    await eventually(
      () => control.js(label, "return document.readyState === 'complete' && !!document.querySelector('#root > *');"),
      STARTING_MS,
      `the ${label} view`,
    );
    return control.js(label, INSPECT);
  }

  it("main and overlay render from the embedded assets with style sheet and fonts", async () => {
    for (const [label, bodyClass] of [["main", ""], ["overlay", "overlay-page"]]) {
      const r = await rendered(label);
      assert.equal(r.origin, "tolm://localhost");
      assert.equal(r.view, label);
      assert.equal(r.rendered, true);
      assert.equal(r.bodyClass, bodyClass);
      assert.ok(r.rules > 100, `${label}: ${r.rules} style rules`);
      assert.equal(r.tavik, "hsl(150 64% 50%)", `${label}: ${JSON.stringify(r)}`);
      assert.deepEqual(r.fontErrors, [], label);
      assert.ok(r.fontsLoaded.includes("Inter Variable"), `${label}: ${r.fontsLoaded}`);
    }
  });

  it("the program answers the page's commands and its events reach the page", async () => {
    await rendered("main");
    const info = await control.call("main", "app_info");
    assert.equal(JSON.stringify(info), `{"ok":{"name":"Tolm","version":"${version}","os":"linux","arch":"x86_64"}}`);
    await control.request({ op: "emit", event: "webkit-ping", payload: { n: 2 }, target: "main" });
    assert.deepEqual(await control.waitEvent("main", "webkit-ping"), { event: "webkit-ping", payload: { n: 2 }, target: "main" });
  });

  it("the region view renders from the same page", async () => {
    await rendered("main");
    // A frame has no window label, so the address picks the view.
    await control.js(
      "main",
      `const f = document.createElement('iframe');
       f.id = 'region-probe'; f.src = '/index.html#region';
       document.body.appendChild(f);
       await new Promise((resolve) => f.addEventListener('load', resolve, { once: true }));
       return true;`,
    );
    await eventually(
      () => control.js("main", "return !!document.getElementById('region-probe').contentDocument.querySelector('.region-veil');"),
      30_000,
      "the region view",
    );
    const r = await control.js("main", `const frameId = 'region-probe';\n${INSPECT}`);
    assert.equal(r.view, "region");
    assert.equal(r.bodyClass, "overlay-page");
    assert.ok(r.rules > 100);
    assert.deepEqual(r.fontErrors, []);
    await control.js("main", "document.getElementById('region-probe').remove(); return true;");
  });

  it("shows the Hindi rail in a Devanagari font, and its screenshot is written", async () => {
    await rendered("main");
    const reload = "setTimeout(() => location.reload(), 0); return true;";
    await control.js("main", `localStorage.setItem('tavik.prefs', JSON.stringify({ locale: 'hi' })); ${reload}`);
    try {
      await eventually(
        () => control.js("main", `return document.querySelector(".rail-item[data-tab='settings']")?.textContent === 'सेटिंग्स';`),
        30_000,
        "the Hindi rail",
      );
      // Without a Devanagari font every letter is the same empty box; real letters differ in width.
      const widths = await control.js(
        "main",
        `await document.fonts.ready;
         const c = document.createElement('canvas').getContext('2d');
         c.font = getComputedStyle(document.querySelector('.rail-item')).font;
         return ['क', 'ख', 'ग', 'घ', 'ङ', 'स', 'त'].map((ch) => c.measureText(ch).width.toFixed(2));`,
      );
      assert.ok(new Set(widths).size > 1, `Devanagari letters all ${widths[0]} px wide: no font for them`);
      assert.ok((await screenshot(host.pid, "main-hindi-webkit.png")) > 1000);
    } finally {
      await control.js("main", `localStorage.removeItem('tavik.prefs'); ${reload}`);
      await rendered("main");
    }
  });

  it("the overlay greets the main window, draws a streamed answer and keeps its place", async () => {
    await rendered("main");
    await rendered("overlay");
    const text = (sel) => control.js("overlay", `return document.querySelector(${JSON.stringify(sel)})?.textContent ?? null;`);
    // The overlay read the main window's status from the shell, which the main window set there.
    await eventually(async () => (await text(".overlay-brand .pill")) === "○ idle", 30_000, "the overlay's status");
    const visible = async () => (await control.request({ op: "windows" })).ok.find((w) => w.label === "overlay");
    assert.deepEqual(await control.call("main", "overlay_toggle"), { ok: null });
    const win = await eventually(async () => {
      const w = await visible();
      return w.visible && w;
    }, 30_000, "the overlay to show");
    try {
      const info = { backend: "cloud", provider: "groq", model: "llama-3.3-70b-versatile", question: "Why B-trees?" };
      const emit = (event, payload) => control.request({ op: "emit", event, payload, target: "overlay" });
      await emit("assist-started", info);
      await emit("assist-mode", "new");
      await emit("assist-token", "Pages are **wide**, so the tree stays shallow. ");
      await emit("assist-token", "Each level is one disk read.");
      await emit("assist-done", { latency_ms: 1800, ...info });
      await eventually(async () => (await text(".overlay-current")) === "Pages are wide, so the tree stays shallow. Each level is one disk read.", 30_000, "the answer");
      assert.equal(await text("[aria-label='llama-3.3-70b-versatile']"), "☁ llama-3.3-70b-v…");

      // A move is written to web storage, in physical pixels, once the window has settled.
      const moved = await control.call("overlay", "plugin:window|set_position", { value: { Physical: { x: 40, y: 50 } } });
      assert.deepEqual(moved, { ok: null });
      const place = await eventually(async () => {
        const at = (await control.call("overlay", "plugin:window|outer_position")).ok;
        const stored = JSON.parse(await control.js("overlay", "return localStorage.getItem('overlayRect');") ?? "null");
        return stored && stored.x === at.x && stored.y === at.y && at.x === 40 && [stored, at];
      }, 30_000, "the stored rectangle");
      const size = (await control.call("overlay", "plugin:window|inner_size")).ok;
      assert.deepEqual(place[0], { w: size.width, h: size.height, x: 40, y: 50 });
      assert.ok(windowPicture(win.xid, "overlay-webkit.png") > 1000);
    } finally {
      await control.call("main", "overlay_toggle");
    }
  });

  it("the overlay's selected text is copied from its menu, and no window's menu moves the page", async () => {
    await rendered("main");
    await rendered("overlay");
    await eventually(async () => (await control.js("overlay", "return document.querySelector('.overlay-brand .pill')?.textContent ?? null;")) === "○ idle", 30_000, "the overlay's status");
    const emit = (event, payload) => control.request({ op: "emit", event, payload, target: "overlay" });
    const xdo = (...args) => execFileSync("xdotool", args.map(String), { encoding: "utf8" });
    // Where a point of a window's page lies on the screen.
    const onScreen = async (label, js) => {
      const win = (await control.request({ op: "windows" })).ok.find((w) => w.label === label);
      const at = /Position: (-?\d+),(-?\d+)/.exec(xdo("getwindowgeometry", win.xid));
      const p = await control.js(label, js);
      return { x: Number(at[1]) + Math.round(p.x), y: Number(at[2]) + Math.round(p.y), w: Math.round(p.w ?? 0) };
    };
    // A right click, and the entries of the menu it opened (null: none opened); the menu goes.
    const menuAt = async (label, x, y) => {
      await control.request({ op: "context_menu", label });
      xdo("mousemove", x, y);
      xdo("click", 3);
      const entries = await eventually(async () => (await control.request({ op: "context_menu", label })).ok ?? false, 3_000, "a menu").catch(() => null);
      return entries;
    };
    assert.deepEqual(await control.call("main", "overlay_toggle"), { ok: null });
    try {
      await eventually(async () => (await control.request({ op: "windows" })).ok.find((w) => w.label === "overlay")?.visible, 30_000, "the overlay to show");
      const sentence = "Copy this sentence, please.";
      await emit("assist-started", { backend: "cloud", provider: "groq", model: "m", question: "q" });
      await emit("assist-mode", "new");
      await emit("assist-token", sentence);
      await emit("assist-done", { latency_ms: 10 });
      await eventually(() => control.js("overlay", "return document.querySelector('.overlay-current p')?.textContent === " + JSON.stringify(sentence) + ";"), 30_000, "the answer");
      const text = await onScreen("overlay", "const b = document.querySelector('.overlay-current p').getBoundingClientRect(); return { x: b.left + 2, y: b.top + b.height / 2, w: b.width };");
      const navigation = ["back", "forward", "stop", "reload"];
      // Nothing selected: the engine's menu would only go back, forward, stop or reload.
      const plain = await menuAt("overlay", text.x + 40, text.y + 60);
      if (plain) xdo("key", "Escape");
      assert.ok(!plain || !plain.some((e) => navigation.includes(e)), `overlay menu: ${JSON.stringify(plain)}`);
      const main = await onScreen("main", "const b = document.querySelector('.panel-h, h2, label')?.getBoundingClientRect() ?? { left: 40, top: 40, height: 0 }; return { x: b.left + 4, y: b.top + b.height / 2 };");
      const mainMenu = await menuAt("main", main.x, main.y);
      if (mainMenu) xdo("key", "Escape");
      assert.ok(!mainMenu || !mainMenu.some((e) => navigation.includes(e)), `main menu: ${JSON.stringify(mainMenu)}`);
      // Selected with the mouse in the window that takes no keyboard focus: its menu copies it.
      xdo("mousemove", text.x, text.y);
      xdo("mousedown", 1);
      xdo("mousemove", text.x + Math.round(text.w / 2), text.y);
      xdo("mousemove", text.x + text.w - 2, text.y);
      xdo("mouseup", 1);
      await eventually(async () => (await control.js("overlay", "return String(getSelection());")) === sentence, 10_000, "the selection");
      const selected = await menuAt("overlay", text.x + 10, text.y);
      assert.deepEqual(selected, ["copy"]);
      xdo("key", "Down");
      xdo("key", "Return");
      await eventually(async () => execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8" }) === sentence, 10_000, "the copied text");
    } finally {
      await control.call("main", "overlay_toggle");
    }
  });

  it("while the main window asks before deleting, the overlay goes on drawing an answer", async () => {
    await rendered("main");
    await rendered("overlay");
    await eventually(async () => (await control.js("overlay", "return document.querySelector('.overlay-brand .pill')?.textContent ?? null;")) === "○ idle", 30_000, "the overlay's status");
    const emit = (event, payload) => control.request({ op: "emit", event, payload, target: "overlay" });
    await control.js("main", "document.querySelector(\"[data-tab='history']\").click(); return true;");
    await eventually(() => control.js("main", "return !!document.querySelector(\"[data-action='wipe']\");"), 30_000, "Delete all data");
    // Clicked from a task of its own: a box that blocks the page would hold the click's script.
    await control.js("main", "setTimeout(() => document.querySelector(\"[data-action='wipe']\").click(), 0); return true;");
    try {
      await eventually(() => control.js("main", "return !!document.querySelector(\"[role='alertdialog']\");"), 10_000, "the question");
      await emit("assist-started", { backend: "cloud", provider: "groq", model: "m", question: "q" });
      await emit("assist-mode", "new");
      await emit("assist-token", "Still drawing while the question is open.");
      await eventually(
        async () => (await control.js("overlay", "return document.querySelector('.overlay-current')?.textContent ?? '';")).includes("Still drawing"),
        10_000,
        "the overlay's answer while the question is open",
      );
      await control.js("main", "document.querySelector(\"[data-action='confirm-no']\").click(); return true;");
      await emit("assist-done", { latency_ms: 10 });
    } finally {
      // A box of the engine's would still be up: Escape answers it.
      execFileSync("xdotool", ["key", "Escape"]);
      await control.js("main", "document.querySelector(\"[data-tab='session']\").click(); return true;");
    }
    assert.equal(await control.js("main", "return document.querySelector(\"[role='alertdialog']\") === null;"), true);
  });

  // The program's events to the overlay, and an answer begun there by them, its first words shown.
  const toOverlay = (event, payload) => control.request({ op: "emit", event, payload, target: "overlay" });
  const overlayAnswer = () => control.js("overlay", "return document.querySelector('.overlay-current')?.textContent ?? '';");
  async function beginOverlayAnswer(words) {
    await toOverlay("assist-started", { backend: "cloud", provider: "groq", model: "m", question: "q" });
    await toOverlay("assist-mode", "new");
    await toOverlay("assist-token", words);
    await eventually(async () => (await overlayAnswer()).includes(words.trim()), 10_000, "the answer's start");
  }

  it("a hidden window's page draws an answer as it streams, not only at its end", async () => {
    await rendered("overlay");
    const overlay = async () => (await control.request({ op: "windows" })).ok.find((w) => w.label === "overlay");
    const wasShown = (await overlay()).visible;
    if (wasShown) await control.call("main", "overlay_toggle");
    await eventually(() => control.js("overlay", "return document.hidden;"), 30_000, "the overlay hidden");
    try {
      await beginOverlayAnswer("Written while hidden. ");
      // A hidden window runs no frames: the rest used to wait for the answer's end.
      await toOverlay("assist-token", "And more after it.");
      await eventually(async () => (await overlayAnswer()).includes("And more after it."), 10_000, "the answer's next words before its end");
    } finally {
      await toOverlay("assist-done", { latency_ms: 10 });
      if (wasShown) await control.call("main", "overlay_toggle");
    }
  });

  it("a page holds its web process's freed memory while an answer streams into it", async () => {
    await rendered("main");
    await rendered("overlay");
    // The program's request filter gives both pages the hold, and this engine has the switch.
    for (const label of ["main", "overlay"]) assert.equal(await control.js(label, "return window.__tolmHoldHeap?.(1) ?? 'missing';"), true, label);
    await control.js("overlay", "const real = (window.__realHold = window.__tolmHoldHeap); window.__holds = []; window.__tolmHoldHeap = (ms) => (window.__holds.push(ms), real(ms)); return true;");
    const holds = () => control.js("overlay", "return window.__holds.length;");
    try {
      await beginOverlayAnswer("Held ");
      // Asked again once half a lease has gone by (an answer just before may have asked).
      await eventually(
        async () => {
          await toOverlay("assist-token", "and written ");
          return (await holds()) > 0;
        },
        10_000,
        "the page to hold its memory",
      );
    } finally {
      await toOverlay("assist-done", { latency_ms: 10 });
      await control.js("overlay", "window.__tolmHoldHeap = window.__realHold; return true;").catch(() => {});
    }
  });

  it("the overlay keeps its opacity over the desktop while a long answer streams into it", async () => {
    await rendered("main");
    await rendered("overlay");
    const text = (sel) => control.js("overlay", `return document.querySelector(${JSON.stringify(sel)})?.textContent ?? null;`);
    await eventually(async () => (await text(".overlay-brand .pill")) === "○ idle", 30_000, "the overlay's status");
    // Under a compositor each window keeps its own pixels, alpha included, where xwd reads them.
    const compositor = spawn("xcompmgr", [], { stdio: "ignore" });
    const emit = (event, payload) => control.request({ op: "emit", event, payload, target: "overlay" });
    assert.deepEqual(await control.call("main", "overlay_toggle"), { ok: null });
    try {
      const win = await eventually(async () => {
        const w = (await control.request({ op: "windows" })).ok.find((w) => w.label === "overlay");
        return w.visible && w;
      }, 30_000, "the overlay to show");
      await emit("overlay-opacity", 0.5);
      // Every token repaints the card: drawn in software, a translucent page turned opaque here.
      const info = { backend: "cloud", provider: "groq", model: "llama-3.3-70b-versatile", question: "Why B-trees?" };
      await emit("assist-started", info);
      await emit("assist-mode", "new");
      const words = Array.from({ length: 150 }, (_, i) => (i % 25 === 24 ? `step${i}.\n\n` : `word${i} `));
      for (const w of words) await emit("assist-token", w);
      await emit("assist-done", { latency_ms: 900, ...info });
      await eventually(async () => (await text(".overlay-current"))?.includes("word148 step149."), 30_000, "the answer");
      await control.js("overlay", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
      const picture = xwdImage(execFileSync("xwd", ["-id", String(win.xid), "-silent"], { maxBuffer: 64 << 20 }));
      assert.equal(picture.depth, 32);
      const alphas = [];
      for (let y = 2; y < picture.height - 2; y += 8) {
        for (let x = 2; x < picture.width - 2; x += 8) alphas.push(picture.pixel(x, y) >>> 24);
      }
      const half = alphas.filter((a) => a >= 0x70 && a <= 0x90).length;
      assert.ok(half >= alphas.length * 0.95, `${half} of ${alphas.length} pixels half transparent; alphas seen: ${[...new Set(alphas)].slice(0, 8)}`);
    } finally {
      await emit("overlay-opacity", 1);
      await control.call("main", "overlay_toggle");
      compositor.kill();
    }
  });

  // Makes the fake model server a plug-in provider that answers `answer`, chosen in the main
  // window's preferences; gives back once the reloaded Session tab is there.
  async function answerWithFake(fake, answer) {
    await rendered("main");
    // The plug-ins folder is read again whenever the provider list is asked for.
    await writeFakeProvider(join(process.env.XDG_DATA_HOME, "software.tolm.app"), fake.baseUrl);
    const providers = await control.call("main", "provider_list");
    assert.ok(JSON.stringify(providers).includes('"fake"'), JSON.stringify(providers));
    const prefs = { mode: "cloud", cloudProvider: "fake", cloudModel: `say:${answer}` };
    await control.js(
      "main",
      `window.__beforeReload = true; localStorage.setItem('tavik.prefs', ${JSON.stringify(JSON.stringify(prefs))}); setTimeout(() => location.reload(), 0); return true;`,
    );
    // The marker goes with the old page, so the wait below finds the reloaded one.
    await eventually(
      () => control.js("main", "return !window.__beforeReload && document.readyState === 'complete' && !!document.querySelector('#q');"),
      30_000,
      "the reloaded Session tab",
    );
  }

  it("a typed question sent with Generate streams the provider's answer into the Session tab", async () => {
    const fake = await startFakeLlm({ build });
    const answer = "Pages are wide, so the tree stays shallow.";
    const reload = "setTimeout(() => location.reload(), 0); return true;";
    try {
      await answerWithFake(fake, answer);
      await control.js(
        "main",
        `const q = document.querySelector('#q');
         q.value = 'Why B-trees?';
         q.dispatchEvent(new Event('input', { bubbles: true }));
         return true;`,
      );
      await eventually(
        () => control.js("main", `const b = document.querySelector("[data-action='generate']"); if (!b || b.disabled) return false; b.click(); return true;`),
        30_000,
        "the Generate button",
      );
      const shown = () => control.js("main", "return document.querySelector('article.answer')?.textContent ?? null;");
      await eventually(async () => (await shown()) === answer, 60_000, "the streamed answer");
      await eventually(() => control.js("main", "return /Answered in \\d+ ms/.test(document.body.textContent);"), 30_000, "the latency line");
      const asked = (await fake.requests()).filter((r) => r.path.endsWith("/chat/completions"));
      assert.ok(asked.some((r) => JSON.stringify(r.body).includes("Why B-trees?")), JSON.stringify(asked).slice(0, 400));
    } finally {
      await control.js("main", `localStorage.removeItem('tavik.prefs'); ${reload}`);
      await rendered("main");
      await fake.stop();
    }
  });

  it("the History tab lists the rows of the program's SQLite store and deletes one answer there", async () => {
    await rendered("main");
    const db = join(process.env.XDG_DATA_HOME, "software.tolm.app", "tavik.db");
    // Another writer beside the running program, as a second connection to the same file.
    const sql = (text) => execFileSync("sqlite3", ["-cmd", ".timeout 10000", db, text], { encoding: "utf8" }).trim();
    const session = Number(
      sql(`INSERT INTO session (started_at, ended_at) VALUES ('2026-12-14 20:58:01', '2026-12-14 21:10:00');
           SELECT last_insert_rowid();`),
    );
    sql(`INSERT INTO transcript (session_id, channel, kind, text, ts_ms) VALUES
           (${session}, 'interviewer', 'final', 'Why payments?', 4000),
           (${session}, 'candidate', 'final', 'Exact money.', 90000),
           (${session}, 'interviewer', 'final', 'Any questions?', 150000);
         INSERT INTO answer (session_id, question, answer, provider, model, created_at) VALUES
           (${session}, 'History probe: why payments?', 'Because settlement must be exact.', 'fake', 'fake-model', '2026-12-14 21:05:33'),
           (${session}, 'History probe: any questions?', 'How is on-call shared?', 'fake', 'fake-model', '2026-12-14 21:09:02');`);
    const page = (body) => control.js("main", body);
    const probes = () =>
      page(`return [...document.querySelectorAll('[data-answer]')]
                .filter((a) => a.querySelector('.hist-q').textContent.startsWith('History probe:'))
                .map((a) => [a.querySelector('.hist-q').textContent, a.querySelector('.hist-meta').firstChild.textContent]);`);
    try {
      // Showing the tab loads both lists.
      await page(`document.querySelector("[data-tab='session']").click();
                  await new Promise((r) => setTimeout(r, 0));
                  document.querySelector("[data-tab='history']").click(); return true;`);
      // The two lists come in their own replies, in either order.
      const sessionMeta = () =>
        page(`return document.querySelector("[data-session='${session}'] .sess-meta")?.textContent ?? null;`);
      await eventually(async () => (await probes()).length === 2, 30_000, "the stored answers");
      await eventually(async () => (await sessionMeta()) !== null, 30_000, "the stored session");
      assert.deepEqual(await probes(), [
        ["History probe: any questions?", "fake · fake-model · 2026-12-14 21:09 UTC"],
        ["History probe: why payments?", "fake · fake-model · 2026-12-14 21:05 UTC"],
      ]);
      assert.equal(await sessionMeta(), "2026-12-14 20:58 UTC · ~3 min · 3 lines · 2 answers");

      await page(`[...document.querySelectorAll('[data-answer]')]
                    .find((a) => a.querySelector('.hist-q').textContent === 'History probe: why payments?')
                    .querySelector("[data-action='delete-answer']").click(); return true;`);
      await eventually(async () => (await probes()).length === 1, 30_000, "the deleted row to go");
      assert.equal(sql(`SELECT question FROM answer WHERE session_id = ${session};`), "History probe: any questions?");

      await page(`document.querySelector("[data-session='${session}'] .hist-link").click(); return true;`);
      await eventually(
        () => page(`return document.querySelector('[data-filter]')?.textContent === 'Showing session #${session} only · show all';`),
        30_000,
        "the session filter",
      );
      assert.deepEqual(await page("return [...document.querySelectorAll('.hist-q')].map((q) => q.textContent);"), [
        "History probe: any questions?",
      ]);
    } finally {
      await control.call("main", "session_delete", { id: session });
    }
  });

  // Where the middle of an element of a window's page lies on the screen.
  async function screenPoint(label, selector) {
    const win = (await control.request({ op: "windows" })).ok.find((w) => w.label === label);
    const at = /Position: (-?\d+),(-?\d+)/.exec(execFileSync("xdotool", ["getwindowgeometry", String(win.xid)], { encoding: "utf8" }));
    const p = await control.js(
      label,
      `const e = document.querySelector(${JSON.stringify(selector)}); e.scrollIntoView({ block: 'center' });
       const b = e.getBoundingClientRect(); return { x: b.left + b.width / 2, y: b.top + b.height / 2 };`,
    );
    return [Number(at[1]) + Math.round(p.x), Number(at[2]) + Math.round(p.y)];
  }

  it("the delete box keeps the focus through Shift+Tab, closes on Escape and deletes nothing behind it", async () => {
    await rendered("main");
    const db = join(process.env.XDG_DATA_HOME, "software.tolm.app", "tavik.db");
    const sql = (text) => execFileSync("sqlite3", ["-cmd", ".timeout 10000", db, text], { encoding: "utf8" }).trim();
    const session = Number(
      sql(`INSERT INTO session (started_at, ended_at) VALUES ('2026-12-15 10:00:00', '2026-12-15 10:30:00');
           SELECT last_insert_rowid();`),
    );
    sql(`INSERT INTO answer (session_id, question, answer, provider, model, created_at) VALUES
           (${session}, 'Box probe: first?', 'One.', 'fake', 'fake-model', '2026-12-15 10:05:00'),
           (${session}, 'Box probe: second?', 'Two.', 'fake', 'fake-model', '2026-12-15 10:06:00');`);
    const page = (body) => control.js("main", body);
    const stored = () => sql(`SELECT count(*) FROM answer WHERE session_id = ${session};`) + "/" + sql(`SELECT count(*) FROM session WHERE id = ${session};`);
    const xdo = (...args) => execFileSync("xdotool", args.map(String), { encoding: "utf8" });
    const focus = () => page("const a = document.activeElement; return a ? (a.dataset.action ?? a.className ?? a.tagName) : null;");
    const inBox = () => page("return !!document.activeElement?.closest(\"[role='alertdialog']\");");
    const boxOpen = () => page("return document.querySelector(\"[role='alertdialog']\") !== null;");
    const askToDelete = async () => {
      const [x, y] = await screenPoint("main", `[data-session='${session}'] [data-action='delete-session']`);
      xdo("mousemove", x, y, "click", 1);
      await eventually(() => boxOpen(), 10_000, "the delete box");
      await eventually(async () => (await focus()) === "confirm-no", 10_000, "Cancel focused");
    };
    try {
      await page(`document.querySelector("[data-tab='session']").click();
                  await new Promise((r) => setTimeout(r, 0));
                  document.querySelector("[data-tab='history']").click(); return true;`);
      await eventually(() => page(`return !!document.querySelector("[data-session='${session}'] [data-action='delete-session']");`), 30_000, "the session row");
      await eventually(() => page("return [...document.querySelectorAll('.hist-q')].some((q) => q.textContent === 'Box probe: second?');"), 30_000, "the answer rows");

      // Shift+Tab reaches the page as an unnamed key: the focus went back into the rows behind.
      await askToDelete();
      for (let i = 0; i < 3; i++) {
        xdo("key", "shift+Tab");
        await eventually(() => inBox(), 3_000, `the focus in the box after Shift+Tab ${i + 1} (on ${await focus()})`);
      }
      xdo("key", "Tab");
      await eventually(() => inBox(), 3_000, "the focus in the box after Tab");
      xdo("key", "Escape");
      await eventually(async () => !(await boxOpen()), 10_000, "Escape to close the box");
      assert.equal(stored(), "2/1");

      // Round again to Cancel, and Enter: the box answers no, and nothing behind it acted.
      await askToDelete();
      for (let i = 0; i < 4; i++) xdo("key", "shift+Tab");
      await eventually(async () => (await focus()) === "confirm-no", 3_000, "Cancel after four Shift+Tabs");
      xdo("key", "Return");
      await eventually(async () => !(await boxOpen()), 10_000, "Enter on Cancel to close the box");
      assert.equal(stored(), "2/1");
      assert.equal(await page("return [...document.querySelectorAll('.hist-q')].filter((q) => q.textContent.startsWith('Box probe:')).length;"), 2);
    } finally {
      xdo("key", "Escape");
      sql(`DELETE FROM answer WHERE session_id = ${session}; DELETE FROM session WHERE id = ${session};`);
      await page(`document.querySelector("[data-tab='session']").click(); return true;`);
    }
  });

  it("the answer hotkey typed on the X server shows the overlay with the provider's streamed answer", async () => {
    const fake = await startFakeLlm({ build });
    const question = "What is a mutex?";
    const answer = "A mutex lets one thread at a time into the section.";
    const reload = "setTimeout(() => location.reload(), 0); return true;";
    const overlay = async () => (await control.request({ op: "windows" })).ok.find((w) => w.label === "overlay");
    try {
      await answerWithFake(fake, answer);
      await rendered("overlay");
      assert.equal((await overlay()).visible, false);
      // The interviewer's line as the listening session delivers it: partials, each replacing the
      // one before, sent until the reloaded page (whose listeners register after it renders) shows
      // one; then the final line once, in its place.
      const line = { channel: "interviewer", text: question, kind: "partial", ts_ms: 1_000, end_ms: 2_000 };
      const shown = (sel) => control.js("main", `return document.querySelector('${sel}')?.textContent.includes(${JSON.stringify(question)}) ?? false;`);
      await eventually(
        async () => {
          await control.request({ op: "emit", event: "transcript", payload: line });
          return shown(".t-line--partial");
        },
        30_000,
        "the partial line",
      );
      await control.request({ op: "emit", event: "transcript", payload: { ...line, kind: "final" } });
      await eventually(() => shown(".t-line--ask"), 30_000, "the final line");
      assert.equal(await control.js("main", "return document.querySelectorAll('.t-line').length;"), 1);

      // Through the X server, so the program's own key grab fires.
      execFileSync("xdotool", ["key", "ctrl+shift+space"]);
      const win = await eventually(async () => {
        const w = await overlay();
        return w.visible && w;
      }, 30_000, "the overlay to show");
      const current = () => control.js("overlay", "return document.querySelector('.overlay-current')?.textContent ?? null;");
      await eventually(async () => (await current()) === answer, 60_000, "the streamed answer in the overlay");
      assert.equal(await control.js("main", "return document.querySelector('#q').value;"), question);
      // Once the answer is done its latency shows, beside the model's pill (the fake listens on
      // the loopback address, so it counts as a local provider).
      const pills = await eventually(async () => {
        const all = await control.js(
          "overlay",
          "return [...document.querySelectorAll('.overlay-brand .pill')].map((p) => [p.getAttribute('aria-label'), p.textContent]);",
        );
        return all.some(([, text]) => /^\d+\.\ds$/.test(text)) && all;
      }, 30_000, "the answer's latency in the overlay");
      assert.ok(pills.some(([label, text]) => label === `say:${answer}` && text === "💻 say:A mutex let…"), JSON.stringify(pills));
      const asked = (await fake.requests()).filter((r) => r.path.endsWith("/chat/completions"));
      assert.ok(asked.some((r) => JSON.stringify(r.body).includes(question)), JSON.stringify(asked).slice(0, 400));
      // Drawn before the picture: two frames after the text is in place.
      await control.js("overlay", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
      assert.ok(windowPicture(win.xid, "overlay-hotkey-webkit.png") > 1000);
    } finally {
      if ((await overlay())?.visible) await control.call("main", "overlay_toggle");
      await control.js("main", `localStorage.removeItem('tavik.prefs'); ${reload}`);
      await rendered("main");
      await fake.stop();
    }
  });

  // Opens the Settings tab and one of its blocks; gives back what `read` (a page-side expression)
  // finds once `ready` (another) holds.
  async function settingsBlock(block, ready, read) {
    await control.js(
      "main",
      `document.querySelector("[data-tab='settings']").click();
       await new Promise((r) => setTimeout(r, 0));
       const d = document.querySelector("[data-block='${block}']");
       if (!d.open) d.querySelector("summary").click();
       return true;`,
    );
    await eventually(() => control.js("main", `return ${ready};`), 30_000, `the ${block} block`);
    // The picture taken next shows the block.
    await control.js("main", `document.querySelector("[data-block='${block}']").scrollIntoView(); return true;`);
    return control.js("main", `return ${read};`);
  }

  // The program's answer to a command the page calls, or null (with the test skipped) while the
  // program has no such command.
  async function programAnswer(t, cmd) {
    const reply = await control.call("main", cmd);
    if ("err" in reply && /not found/.test(String(reply.err))) {
      t.skip(`the program has no ${cmd} yet`);
      return null;
    }
    assert.ok("ok" in reply, JSON.stringify(reply));
    return reply.ok;
  }

  it("the Settings tab shows the program's stored hotkeys", async (t) => {
    await rendered("main");
    const stored = await programAnswer(t, "hotkeys_get");
    if (stored === null) return;
    const shown = await settingsBlock(
      "hotkeys",
      `document.querySelectorAll('[data-hotkey] input').length === ${Object.keys(stored).length} && document.querySelector('[data-hotkey] input').value !== ''`,
      "Object.fromEntries([...document.querySelectorAll('[data-hotkey]')].map((r) => [r.dataset.hotkey, r.querySelector('input').value]))",
    );
    assert.deepEqual(Object.keys(shown).sort(), Object.keys(stored).sort());
    for (const [action, combo] of Object.entries(shown)) assert.equal(combo, stored[action], action);
    assert.ok((await screenshot(host.pid, "settings-hotkeys-webkit.png")) > 1000);
  });

  it("the Settings tab shows the program's diagnostics", async (t) => {
    await rendered("main");
    const diag = await programAnswer(t, "diag_get");
    if (diag === null) return;
    const rows = await settingsBlock(
      "diagnostics",
      "document.querySelectorAll('.diag-row').length === 12",
      "Object.fromEntries([...document.querySelectorAll('.diag-row')].map((r) => [r.querySelector('.field-label').textContent, r.querySelector('.muted').textContent]))",
    );
    const d = diag;
    assert.deepEqual(Object.keys(d), [
      "mic_device", "loopback_device", "whisper_model", "listening", "store_ok", "capture_protect", "mic_open",
      "overlay_click_through", "hotkey_errors", "answer_samples", "answer_p50_ms", "answer_p95_ms",
      "stt_partial_samples", "stt_partial_p50_ms", "stt_partial_p95_ms", "stt_final_samples", "stt_final_p50_ms",
      "stt_final_p95_ms", "store_reset",
    ]);
    assert.equal(rows["Microphone"], d.mic_device ?? "not found");
    assert.equal(rows["Loopback (system audio)"], d.loopback_device ?? "not found");
    assert.equal(rows["Whisper model"], d.whisper_model ?? "not loaded");
    assert.equal(rows["Listening"], d.listening ? "yes" : "no");
    assert.equal(rows["Session store"], d.store_ok ? "ok" : "unavailable — answers not persisted");
    assert.equal(rows["Capture protection"], d.capture_protect ? "on" : "off");
    assert.equal(rows["Mic"], d.mic_open ? "always on" : "push-to-talk");
    assert.equal(rows["Overlay click-through"], d.overlay_click_through ? "on" : "off");
    assert.equal(rows["Hotkeys"], d.hotkey_errors || "all registered");
    // An answer generated earlier in this run (the Session tab case) counts here.
    assert.equal(
      rows["Answer latency"],
      d.answer_samples === 0
        ? "no answers yet this run"
        : `p50 ${d.answer_p50_ms} ms · p95 ${d.answer_p95_ms} ms (${d.answer_samples} answers this run)`,
    );
    // No session ran, so no speech was decoded.
    assert.equal(rows["STT partial decode"], "no partials decoded yet");
    assert.equal(rows["STT final decode"], "no finals decoded yet");
    assert.ok((await screenshot(host.pid, "settings-diagnostics-webkit.png")) > 1000);
  });

  it("the labels' emoji and the full-width plus draw a glyph in both windows, not the missing-glyph box", async () => {
    // A character that no font has is drawn as the missing-glyph box; a label's character drawn
    // the same way in the page's own font has no glyph either.
    const probe = `
      await document.fonts.ready;
      const font = getComputedStyle(document.body).font;
      const draw = (ch) => {
        const c = document.createElement('canvas');
        c.width = 48; c.height = 48;
        const g = c.getContext('2d');
        g.font = font;
        g.fillText(ch, 8, 32);
        return c.toDataURL();
      };
      const box = draw('\u{10FFFD}');
      return ['\uFF0B', '\u{1F399}', '\u{1F5B1}', '\u{1FA9F}', '\u274C', '\u{1F4A5}'].filter((ch) => draw(ch) === box);`;
    for (const label of ["main", "overlay"]) {
      await rendered(label);
      assert.deepEqual(await control.js(label, probe), [], `${label}: characters drawn as the missing-glyph box`);
    }
  });

  it("a wide table in the Session tab's answer keeps its words and scrolls inside its own box", async () => {
    await rendered("main");
    await control.js("main", `document.querySelector(".rail-item[data-tab='session']").click(); return true;`);
    const cells = ["Structure", "Insertion", "Deletion", "Lookup", "Memory", "Ordered"];
    const r = await control.js(
      "main",
      `const a = document.createElement('article');
       a.className = 'answer md';
       a.id = 'table-probe';
       const row = (tag, cells) => '<tr>' + cells.map((c) => '<' + tag + '>' + c + '</' + tag + '>').join('') + '</tr>';
       a.innerHTML = '<p>A long sentence of prose still wraps inside the column, as it should.</p><table><thead>' +
         row('th', ${JSON.stringify(cells)}) + '</thead><tbody>' + row('td', ['Heap', 'O(log(n))', 'O(log(n))', 'O(n)', 'O(n)', 'partly']) + '</tbody></table>';
       document.querySelector('main section').appendChild(a);
       await document.fonts.ready;
       const t = a.querySelector('table');
       const line = parseFloat(getComputedStyle(t.querySelector('th')).lineHeight);
       return {
         tallest: Math.max(...[...t.querySelectorAll('tr')].map((tr) => tr.getBoundingClientRect().height)) / line,
         scrolls: t.scrollWidth > t.clientWidth,
         within: t.getBoundingClientRect().right <= a.getBoundingClientRect().right + 0.5,
         sideways: document.documentElement.scrollWidth > document.documentElement.clientWidth,
       };`,
    );
    try {
      // A row of one-word cells is one line (plus padding), not a letter per line.
      assert.ok(r.tallest < 2.5, JSON.stringify(r));
      assert.equal(r.scrolls, true, JSON.stringify(r));
      assert.equal(r.within, true, JSON.stringify(r));
      assert.equal(r.sideways, false, JSON.stringify(r));
      assert.ok((await screenshot(host.pid, "answer-table-webkit.png")) > 1000);
    } finally {
      await control.js("main", "document.getElementById('table-probe').remove(); return true;");
    }
  });

  it("a long answer's text past the parser's caps is laid out only in sight, yet selects and is found whole", async () => {
    await rendered("main");
    await control.js("main", `document.querySelector(".rail-item[data-tab='session']").click(); return true;`);
    const r = await control.js(
      "main",
      `const a = document.createElement('article');
       a.className = 'answer md';
       a.id = 'plain-probe';
       const chunk = (i) => 'Chunk ' + i + ' of the rest keeps its own text. '.repeat(80);
       const chunks = Array.from({ length: 60 }, (_, i) => chunk(i));
       chunks.push('The last chunk ends with zyxwvut.');
       a.innerHTML = '<div class="md-block"><p>The parsed head.</p>' + chunks.map((c) => '<p class="md-plain">' + c + '</p>').join('') + '</div>';
       document.querySelector('main section').appendChild(a);
       const plain = [...a.querySelectorAll('.md-plain')];
       const last = plain[plain.length - 1];
       const em = parseFloat(getComputedStyle(last).fontSize);
       const skipped = plain.slice(-10).every((p) => Math.abs(p.getBoundingClientRect().height - 40 * em) < 1);
       const sel = getSelection();
       sel.removeAllRanges();
       const range = document.createRange();
       range.selectNodeContents(a);
       sel.addRange(range);
       const selected = sel.toString().replace(/\\s+/g, '');
       sel.removeAllRanges();
       const found = window.find('zyxwvut', true, false, true);
       const at = sel.anchorNode ? sel.anchorNode.parentElement === last : false;
       sel.removeAllRanges();
       return { skipped, whole: selected === ('The parsed head.' + chunks.join('')).replace(/\\s+/g, ''), found, at };`,
    );
    try {
      assert.deepEqual(r, { skipped: true, whole: true, found: true, at: true });
    } finally {
      await control.js("main", "document.getElementById('plain-probe').remove(); return true;");
    }
  });

  it("every tab at the default size, light and dark: nothing runs out sideways and pills keep one line", async () => {
    await rendered("main");
    const reload = "setTimeout(() => location.reload(), 0); return true;";
    try {
      for (const dark of [false, true]) {
        await control.js("main", `localStorage.setItem('tavik.prefs', JSON.stringify({ dark: ${dark} })); ${reload}`);
        await eventually(
          () => control.js("main", `return document.documentElement.classList.contains('dark') === ${dark} && !!document.querySelector('.rail-item');`),
          30_000,
          "the reloaded page",
        );
        for (const tab of ["session", "practice", "context", "history", "settings"]) {
          const r = await control.js(
            "main",
            `document.querySelector(".rail-item[data-tab='${tab}']").click();
             await new Promise((r) => setTimeout(r, 300));
             await document.fonts.ready;
             const wide = [...document.querySelectorAll('main, main *')].filter((e) => e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible' && !e.matches('pre, pre *, table, textarea, input, select, .pill'));
             const pills = [...document.querySelectorAll('.pill')].filter((p) => p.getClientRects().length > 0 && p.getBoundingClientRect().height > 2 * parseFloat(getComputedStyle(p).lineHeight));
             const out = [...document.querySelectorAll('main button, main input, main select, main textarea')].filter((e) => {
               const b = e.getBoundingClientRect();
               return b.width > 0 && b.right > document.documentElement.clientWidth;
             });
             const name = (e) => e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).split(' ').join('.') : '');
             return { sideways: document.documentElement.scrollWidth > document.documentElement.clientWidth, wide: wide.map(name), pills: pills.map((p) => p.textContent), out: out.map(name) };`,
          );
          assert.deepEqual(r, { sideways: false, wide: [], pills: [], out: [] }, `${tab}, ${dark ? "dark" : "light"}`);
          assert.ok((await screenshot(host.pid, `tab-${tab}-${dark ? "dark" : "light"}-webkit.png`)) > 1000);
        }
      }
    } finally {
      await control.js("main", `localStorage.removeItem('tavik.prefs'); ${reload}`);
      await rendered("main");
    }
  });

  it("changing the theme raises no policy violation", async () => {
    await rendered("main");
    const r = await control.js(
      "main",
      `const seen = [];
       document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective + ' ' + e.blockedURI));
       for (let i = 0; i < 2; i++) {
         document.querySelector("[data-action='theme']").click();
         await new Promise((r) => setTimeout(r, 200));
       }
       await document.fonts.ready;
       return { seen, dark: document.documentElement.classList.contains('dark') };`,
    );
    assert.deepEqual(r.seen, []);
    assert.equal(r.dark, true);
  });
});

describe("the real program", { skip: !build && "TOLM_BUILD is not set" }, () => {
  it("shows the main window, and its screenshot is written", async () => {
    const tolm = spawn(join(build, "tolm"), [], { env: { ...process.env, ...drawn }, stdio: ["ignore", "inherit", "inherit"] });
    try {
      // The page has no hook in the program: pictures are taken until one shows more than an
      // empty window (a plain colour packs into a few hundred bytes), however long a busy machine
      // takes to draw it.
      await eventually(async () => (await screenshot(tolm.pid, "main-webkit.png")) > 1000, STARTING_MS, "the page drawn in the main window");
    } finally {
      await stop(tolm);
    }
  });
});

// A cloud provider on this machine: the fake model server behind TLS on 127.0.0.2, a name the
// program does not count as local. The program under test trusts the test's certificate through
// a bundle mounted over the system's in a mount namespace of its own; nothing else changes.
async function startCloudFake() {
  const dir = mkdtempSync(join(tmpdir(), "tolm-cloud-fake-"));
  const key = join(dir, "key.pem");
  const cert = join(dir, "cert.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
    "-subj", "/CN=127.0.0.2", "-addext", "subjectAltName=IP:127.0.0.2", "-keyout", key, "-out", cert,
  ], { stdio: "ignore" });
  const bundle = join(dir, "ca-certificates.crt");
  writeFileSync(bundle, readFileSync("/etc/ssl/certs/ca-certificates.crt", "utf8") + "\n" + readFileSync(cert, "utf8"));
  const fake = await startFakeLlm({ build });
  const proxy = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    const up = request({ host: "127.0.0.1", port: fake.port, path: req.url, method: req.method, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on("error", (e) => res.destroy(e));
    req.pipe(up);
  });
  await new Promise((resolve, reject) => proxy.listen(0, "127.0.0.2", resolve).once("error", reject));
  return {
    fake,
    bundle,
    baseUrl: `https://127.0.0.2:${proxy.address().port}/v1`,
    async stop() {
      await new Promise((resolve) => proxy.close(resolve));
      proxy.closeAllConnections?.();
      await fake.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe("a solve in the real program", { skip: !build && "TOLM_BUILD is not set" }, () => {
  const fence = "```";
  const problem = ["Add two numbers.", "", "Input", fence, "1 2", fence, "Output", fence, "3", fence, "", "Input", fence, "5 5", fence, "Output", fence, "10", fence].join("\n");
  const solution = `Read both and add.\n\n${fence}python\na, b = map(int, input().split())\nprint(a + b)\n${fence}\n`;
  let cloud;
  let host;
  let control;
  let clip;

  before(async () => {
    cloud = await startCloudFake();
    // A solve asks each provider with its default model: the default answers the solution.
    await writeFakeProvider(join(process.env.XDG_DATA_HOME, "software.tolm.app"), cloud.baseUrl, {
      id: "solver",
      name: "Fake solver",
      defaultModel: `say:${solution}`,
    });
    const path = join(runtime, "tolm-solve-control");
    host = spawn(
      "unshare",
      ["--mount", "sh", "-c", 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$1"', cloud.bundle, join(build, "tests/e2e/tolm_test_host")],
      { env: { ...process.env, ...drawn, TOLM_TEST_CONTROL: path }, stdio: ["ignore", "inherit", "inherit"] },
    );
    control = new Control(path);
    await eventually(() => control.connect(), 30_000, "the test host's control socket");
    // xclip serves the clipboard in the foreground until it is stopped.
    clip = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i"], { stdio: ["pipe", "ignore", "ignore"] });
    clip.stdin.end(problem);
  });
  after(async () => {
    clip?.kill();
    control?.close();
    await stop(host);
    await cloud?.stop();
  });

  it("a two-sample problem copied to the clipboard is solved by the provider and passes the real verifier", async () => {
    const page = (body) => control.js("main", body);
    await eventually(async () => (await control.call("main", "clipboard_text")).ok === problem, 30_000, "the copied problem");
    const listed = await control.call("main", "provider_list");
    assert.ok(listed.ok.providers.some((p) => p.id === "solver" && p.local === false), JSON.stringify(listed));
    const prefs = { mode: "cloud", cloudProvider: "solver", cloudModel: "" };
    await eventually(() => page("return document.readyState === 'complete' && !!document.querySelector('#root > *');"), 30_000, "the main view");
    await page(`window.__beforeReload = true; localStorage.setItem('tavik.prefs', ${JSON.stringify(JSON.stringify(prefs))}); setTimeout(() => location.reload(), 0); return true;`);
    await eventually(
      () => page(`return !window.__beforeReload && document.readyState === 'complete' && !!document.querySelector("[data-action='solve-clipboard']");`),
      30_000,
      "the reloaded Session tab",
    );
    await page(`document.querySelector("[data-action='solve-clipboard']").click(); return true;`);
    const heading = () => page("return document.querySelector('.answer h2')?.textContent ?? null;");
    const shown = () => page("return [document.querySelector('.answer')?.textContent, document.querySelector('[data-answer-error]')?.textContent].join(' | ');");
    await eventually(async () => (await heading())?.endsWith("✅ 2/2 samples"), 120_000, "the verified board").catch(async (e) => {
      throw new Error(`${e.message}: ${await shown()}`);
    });
    assert.equal(await heading(), "Fake solver — ✅ 2/2 samples");
    const asked = (await cloud.fake.requests()).filter((r) => r.path.endsWith("/chat/completions"));
    assert.equal(asked.length, 1);
    assert.ok(JSON.stringify(asked[0].body).includes("Add two numbers."), JSON.stringify(asked).slice(0, 400));
  });
});

describe("updates in the real program", { skip: !build && "TOLM_BUILD is not set" }, () => {
  // The program runs from an install of its own (the program and the record of the install's
  // files), which the update replaces; the release server, its update package and the signing key
  // pair are the test's.
  let dir;
  let installed;
  let server;
  let host;
  let control;
  const release = { version, flipped: false, trickle: false };
  // The release after the running one.
  const newer = version?.replace(/\d+$/, (n) => String(Number(n) + 1));
  let downloads = 0;
  let package_;
  const marker = () => join(dir, "restarted");
  const packageText = () =>
    `#!/bin/sh\necho "restarted with $#" > "${marker()}"\n# ${"x".repeat(200_000)}\n`;
  let signature = "";
  // The install's files and their contents, the record included.
  const installTree = () => {
    const files = {};
    const walk = (d) => {
      for (const e of readdirSync(d, { withFileTypes: true })) {
        const p = join(d, e.name);
        if (e.isDirectory()) walk(p);
        else files[p.slice(dir.length + 1)] = readFileSync(p, "latin1");
      }
    };
    walk(join(dir, "prefix"));
    return files;
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "tolm-update-"));
    installed = join(dir, "prefix/bin/tolm");
    mkdirSync(join(dir, "prefix/bin"), { recursive: true });
    mkdirSync(join(dir, "prefix/lib/tolm"), { recursive: true });
    copyFileSync(join(build, "tests/e2e/tolm_test_host"), installed);
    chmodSync(installed, 0o755);
    writeFileSync(join(dir, "prefix/lib/tolm/installed-files"), `${installed}\n`);
    // The update package: the release's files below the prefix, as `make update-package` makes it.
    mkdirSync(join(dir, "release/bin"), { recursive: true });
    writeFileSync(join(dir, "release/bin/tolm"), packageText());
    chmodSync(join(dir, "release/bin/tolm"), 0o755);
    execFileSync("cmake", ["-E", "tar", "cf", join(dir, "package"), "--format=zip", "--", "bin"], { cwd: join(dir, "release") });
    package_ = readFileSync(join(dir, "package"));
    const signed = JSON.parse(
      execFileSync(join(build, "tests/support/minisign/tolm_sign_update"), [join(dir, "package"), newer], {
        encoding: "utf8",
      }),
    );
    signature = signed.signature;
    server = createHttpServer((req, res) => {
      const base = `http://127.0.0.1:${server.address().port}`;
      if (req.url === "/latest.json") {
        res.setHeader("content-type", "application/json");
        res.end(
          JSON.stringify({
            version: release.version,
            notes: "Signed test release.",
            pub_date: "2026-12-14T12:00:00Z",
            platforms: { "linux-x86_64": { url: `${base}/download/tolm`, signature } },
          }),
        );
      } else if (req.url === "/download/tolm") {
        downloads += 1;
        const body = Buffer.from(package_);
        if (release.flipped) body[body.length - 10] ^= 0x01;
        res.setHeader("content-length", String(body.length));
        if (!release.trickle) {
          res.end(body);
          return;
        }
        // A byte now and then: never stalled, never done.
        let at = 0;
        const timer = setInterval(() => {
          if (res.destroyed || at >= body.length) return clearInterval(timer);
          res.write(body.subarray(at, at + 100));
          at += 100;
        }, 200);
        res.on("close", () => clearInterval(timer));
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const path = join(runtime, "tolm-update-control");
    host = spawn(installed, [], {
      env: {
        ...process.env,
        TOLM_TEST_CONTROL: path,
        TOLM_TEST_UPDATE_ENDPOINT: `http://127.0.0.1:${server.address().port}/latest.json`,
        TOLM_TEST_UPDATE_PUBKEY: signed.pubkey,
      },
      stdio: ["ignore", "inherit", "inherit"],
    });
    control = new Control(path);
    await eventually(() => control.connect(), 30_000, "the test host's control socket");
    await eventually(
      () => control.js("main", "return document.readyState === 'complete' && !!document.querySelector(\"[data-tab='settings']\");"),
      30_000,
      "the main view",
    );
    await control.js("main", `document.querySelector("[data-tab='settings']").click(); return true;`);
  });
  after(async () => {
    control?.close();
    await stop(host);
    server?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const status = () => control.js("main", "return document.querySelector('[data-update-status]')?.textContent.trim() ?? null;");
  async function click(selector, what) {
    await eventually(
      () => control.js("main", `const b = document.querySelector(${JSON.stringify(selector)}); if (!b || b.disabled) return false; b.click(); return true;`),
      30_000,
      what,
    );
  }
  async function statusBecomes(test, what) {
    let last = null;
    await eventually(async () => test((last = await status())), 60_000, `${what} (last: ${last})`);
    return last;
  }
  const installButton = "[data-update-status] button";
  // Checks for updates, waits for `version` to be offered and starts its install.
  async function offerAndInstall(version) {
    release.version = version;
    await click("[data-action='check-update']", "the check button");
    await statusBecomes((s) => s?.startsWith(`Update available: v${version}.`), "the offered update");
    await click(installButton, "Download & install");
  }

  it("the running version is no update", async () => {
    await click("[data-action='check-update']", "the check button");
    await statusBecomes((s) => s === "You're on the latest version.", "the up-to-date line");
  });

  it("a package with one flipped byte fails and leaves the install as it was", async () => {
    const before = installTree();
    release.flipped = true;
    await offerAndInstall(newer);
    const shown = await statusBecomes((s) => s?.startsWith("Update failed: "), "the failure");
    assert.equal(shown, "Update failed: the update's signature does not match the package");
    assert.deepEqual(installTree(), before);
  });

  it("a package signed as another version than the one offered is refused before its download", async () => {
    const before = installTree();
    const downloadsBefore = downloads;
    release.flipped = false;
    await offerAndInstall("9.9.9");
    const shown = await statusBecomes((s) => s?.startsWith("Update failed: "), "the failure");
    assert.equal(shown, `Update failed: the update is signed as version ${newer}, not the offered 9.9.9`);
    assert.deepEqual(installTree(), before);
    assert.equal(downloads, downloadsBefore, "the package was downloaded");
  });

  it("a download that trickles in is cancelled from its progress line and installs nothing", async () => {
    const before = installTree();
    release.trickle = true;
    await offerAndInstall(newer);
    await statusBecomes((s) => s?.startsWith("Downloading update…"), "the download's progress");
    await click("[data-action='cancel-update']", "the cancel button");
    await statusBecomes((s) => s === "Update cancelled.", "the cancelled update");
    assert.deepEqual(installTree(), before);
    release.trickle = false;
  });

  it("a signed newer release is installed over the program, and the restart runs it", async () => {
    release.flipped = false;
    await offerAndInstall(newer);
    await statusBecomes((s) => s?.startsWith("Update installed."), "the installed update");
    assert.equal(readFileSync(installed, "utf8"), packageText());
    assert.equal(statSync(installed).mode & 0o777, 0o755);
    // The install's record names the new release's files.
    assert.equal(readFileSync(join(dir, "prefix/lib/tolm/installed-files"), "utf8"), `${installed}\n`);
    // The restart executes what is installed now: the new "program" leaves its mark and ends.
    const exited = new Promise((resolve) => host.once("exit", (code) => resolve(code)));
    await click(installButton, "Restart now");
    assert.equal(await exited, 0);
    assert.equal(readFileSync(marker(), "utf8"), "restarted with 0\n");
  });
});
