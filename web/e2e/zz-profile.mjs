import { spawn } from "node:child_process";
import { mkdtemp, writeFile } from "node:fs/promises";
import { tmpdir, loadavg } from "node:os";
import { join } from "node:path";
import { capTable } from "./bench-answers.mjs";
import { build, Control, eventually, STARTING_MS, stop } from "./desktop.mjs";
import { startFakeLlm, writeFakeProvider } from "./fake-llm.mjs";
const path = join(process.env.XDG_RUNTIME_DIR ?? tmpdir(), "tolm-prof-control");
const host = spawn(join(build, "tests/e2e/tolm_test_host"), [], { env: { ...process.env, TOLM_TEST_CONTROL: path }, stdio: ["ignore", "ignore", "ignore"] });
const control = new Control(path);
const INSTR = `
  if (!window.__prof) {
    window.__prof = [];
    const rec = window.__tolmDeliver;
    Object.defineProperty(window, '__tolmDeliver', { configurable: true, value: (b) => { const t = performance.now(); const r = rec(b); const t1 = performance.now(); Promise.resolve().then(() => Promise.resolve()).then(() => { const t2 = performance.now(); document.body.offsetHeight; const t3 = performance.now(); window.__prof.push([t3 - t, 'deliver sync ' + (t1 - t).toFixed(0) + ' render ' + (t2 - t1).toFixed(0) + ' layout ' + (t3 - t2).toFixed(0) + ' ' + b.map((e) => e[0]).join(',').slice(0, 60)]); }); return r; } });
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => raf((t) => { const s = performance.now(); cb(t); document.body.offsetHeight; window.__prof.push([performance.now() - s, 'raf ' + (cb.name || '')]); });
    const st = window.setTimeout.bind(window);
    window.setTimeout = (cb, ms, ...a) => st(() => { const s = performance.now(); cb(...a); window.__prof.push([performance.now() - s, 'timeout ' + ms]); }, ms);
  }
  window.__prof.length = 0; return true;`;
try {
  await eventually(() => control.connect(), STARTING_MS, "socket");
  await eventually(() => control.js("main", "return document.readyState === 'complete' && !!document.querySelector('#root > *');"), STARTING_MS, "main");
  const fake = await startFakeLlm({ build });
  const dir = await mkdtemp(join(tmpdir(), "prof-"));
  const answers = join(dir, "a.json");
  await writeFile(answers, JSON.stringify([["the whole table", capTable() + "\nThat covers every key."], ["the next one", "Next, the cache. **Done.**"]]));
  await writeFakeProvider(join(process.env.XDG_DATA_HOME, "software.tolm.app"), fake.baseUrl);
  await control.call("main", "provider_list");
  const prefs = { mode: "cloud", cloudProvider: "fake", cloudModel: `gap-2:script:${answers}` };
  await control.js("main", `window.__beforeReload = true; localStorage.setItem('tavik.prefs', ${JSON.stringify(JSON.stringify(prefs))}); setTimeout(() => location.reload(), 0); return true;`);
  await eventually(() => control.js("main", "return !window.__beforeReload && document.readyState === 'complete' && !!document.querySelector('#q');"), STARTING_MS, "page");
  await control.call("main", "overlay_toggle");
  for (const [q, shown] of [["the whole table please", "every key"], ["the next one please", "the cache"]]) {
    await control.js("main", INSTR); await control.js("overlay", INSTR);
    await control.js("main", `const e = document.querySelector('#q'); e.value = ${JSON.stringify(q)}; e.dispatchEvent(new Event('input', { bubbles: true })); return true;`);
    await eventually(() => control.js("main", `const b = document.querySelector("[data-action='generate']"); if (!b || b.disabled) return false; b.click(); return true;`), 30000, "gen");
    await eventually(() => control.js("main", `return /Answered in \\d+ ms/.test(document.body.textContent) && document.querySelector('article.answer')?.textContent.includes(${JSON.stringify(shown)});`), 300000, "end");
    await new Promise((r) => setTimeout(r, 1500));
    for (const label of ["main", "overlay"]) {
      const p = await control.js(label, "return window.__prof;");
      const top = [...p].sort((a, b) => b[0] - a[0]).slice(0, 6).map(([t, w]) => `${t.toFixed(0)}ms ${w}`);
      console.log(q, label, `(${p.length} tasks, load ${loadavg()[0].toFixed(1)})`, top.join(" | "));
    }
  }
  await fake.stop();
} finally { control.close(); await stop(host); }
