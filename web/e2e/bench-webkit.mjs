// The answer renderer's costs in WebKitGTK, in the real program's windows (the test host's
// control socket runs code there). First an answer that ends in a 450-row table and a sentence,
// then the next answer, streamed by a provider plug-in through the program into the main window
// and the overlay: the slowest frame of each window and the page faults of the web processes; then
// the same with the main window closed to the tray, as in an interview, where the overlay alone
// draws. Then, in the main window: the mean time per token of the last tokens of a 300-line code
// block, of a 150-row table, of a 150-item list and of an answer whose 60 paragraphs cite
// footnotes, each beside the same tokens appended to a text node, the frames of a 450-row table
// streamed, whole renders of the long answers, and the hostile and long answers streamed. The
// renderer-only fixture page is put into the window in place of the page's own root, so render
// and layout run with the program's engine settings and style sheet. Runs inside
// scripts/with-desktop with TOLM_BUILD (the CMake build folder).
//   TOLM_BENCH_ONLY=tokens  stops after the long answers' tokens and the table
//   TOLM_BENCH_ONLY=table   stops after the answers streamed into the windows
//   TOLM_BENCH_HOLD=off     the pages stream without holding their web process's freed memory
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import * as esbuild from "esbuild";
import { HOSTILE, longParagraph, tokens } from "../test/fixtures/answers.mjs";
import { CAP_ROWS, capTable, longAnswerTails, makeAnswer, TAIL_TOKENS, tokenize } from "./bench-answers.mjs";
import { build, Control, eventually, STARTING_MS, stop } from "./desktop.mjs";
import { startFakeLlm, writeFakeProvider } from "./fake-llm.mjs";
import { WEB } from "./fixtures.mjs";

const RUNS = Number(process.env.TOLM_BENCH_RUNS ?? 3);
// TOLM_BENCH_HOLD=off: the answers stream without the pages holding their freed memory.
const holding = process.env.TOLM_BENCH_HOLD !== "off";
const SETTLED_MS = 3_000;
const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const load = () => `load average ${loadavg().map((l) => l.toFixed(1)).join(", ")}`;

const bundle = await esbuild.build({
  absWorkingDir: WEB,
  entryPoints: ["e2e/fixtures/answer.tsx"],
  bundle: true,
  format: "iife",
  jsx: "automatic",
  jsxImportSource: "preact",
  minify: true,
  write: false,
  logLevel: "warning",
});

// The last case closes the main window to the tray; without a tray, closing it ends the program.
// The tray is up before the program starts, as a desktop's is.
const tray = spawn(join(build, "tests/e2e/tolm_fake_tray"), [], { stdio: ["ignore", "pipe", "inherit"] });
await new Promise((resolve, reject) => {
  tray.stdout.on("data", (d) => String(d).includes("ready") && resolve());
  tray.on("exit", (code) => reject(new Error(`the fake tray ended (${code})`)));
});
const path = join(process.env.XDG_RUNTIME_DIR ?? tmpdir(), "tolm-bench-control");
const host = spawn(join(build, "tests/e2e/tolm_test_host"), [], { env: { ...process.env, TOLM_TEST_CONTROL: path }, stdio: ["ignore", "ignore", "inherit"] });
const control = new Control(path);
try {
  await eventually(() => control.connect(), STARTING_MS, "the test host's control socket");
  await eventually(() => control.js("main", "return document.readyState === 'complete' && !!document.querySelector('#root > *');"), STARTING_MS, "the main view");
  await tableThenNextAnswer(control, { tray: false });
  if (process.env.TOLM_BENCH_ONLY !== "table") await fixtureBench(control);
  // Last: the main window stays in the tray.
  await tableThenNextAnswer(control, { tray: true });
} finally {
  control.close();
  await stop(host);
  tray.kill();
}

// Times between the frames of the page of `label`, from now until `stopFrames`.
function startFrames(control, label) {
  return control.js(
    label,
    `window.__frames = [];
     window.__framesOn = true;
     let last = performance.now();
     const tick = (t) => {
       window.__frames.push(t - last);
       last = t;
       if (window.__framesOn) requestAnimationFrame(tick);
     };
     requestAnimationFrame(tick);
     return true;`,
  );
}

async function stopFrames(control, label) {
  return control.js(label, "window.__framesOn = false; return window.__frames;");
}

// Minor page faults of the program's web processes so far (the main window's and the overlay's).
// Each fault costs the thread a page draws in time (far more in a virtual machine): the engine
// paints each update into fresh shared memory, and its allocator hands freed memory back and
// faults it in again while an answer is drawn.
function webFaults(root) {
  const kids = new Map();
  const stats = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const ppid = Number(fields[1]);
      kids.set(ppid, [...(kids.get(ppid) ?? []), Number(d)]);
      stats.set(Number(d), { name: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")), minflt: Number(fields[7]) });
    } catch {
      // Gone meanwhile.
    }
  }
  let faults = 0;
  for (const todo = [root]; todo.length > 0; ) {
    const pid = todo.pop();
    const s = stats.get(pid);
    if (s?.name.startsWith("WebKitWebProc")) faults += s.minflt;
    todo.push(...(kids.get(pid) ?? []));
  }
  return faults;
}

function frameLine(times) {
  const sorted = [...times].sort((x, y) => x - y);
  return `slowest ${sorted.at(-1).toFixed(0)} ms, p99 ${quantile(sorted, 0.99).toFixed(0)} ms, median ${quantile(sorted, 0.5).toFixed(0)} ms over ${times.length} frames`;
}

// The answer ending in the ceiling's table and a sentence, then the next answer, as a user gets
// them: asked with Generate, streamed by a provider plug-in (a word a token, 2 ms apart) into both
// windows. The slowest frame is how long either window may stand still. `tray`: the main window is
// closed to the tray first; its page still follows the answers.
async function tableThenNextAnswer(control, { tray }) {
  const fake = await startFakeLlm({ build });
  const dir = await mkdtemp(join(tmpdir(), "tolm-bench-answers-"));
  const answers = join(dir, "answers.json");
  const table = `${capTable()}\nThat covers every key, and the slow ones retried.`;
  const next = "Next, the cache: keep the hot keys in memory and expire them after a minute. **Done.**";
  await writeFile(answers, JSON.stringify([["the whole table", table], ["the next one", next]]));
  const reload = "setTimeout(() => location.reload(), 0); return true;";
  const page = () => eventually(() => control.js("main", "return !window.__beforeReload && document.readyState === 'complete' && !!document.querySelector('#q');"), STARTING_MS, "the Session tab");
  try {
    await writeFakeProvider(join(process.env.XDG_DATA_HOME, "software.tolm.app"), fake.baseUrl);
    await control.call("main", "provider_list");
    const prefs = { mode: "cloud", cloudProvider: "fake", cloudModel: `gap-2:script:${answers}` };
    await control.js("main", `window.__beforeReload = true; localStorage.setItem('tavik.prefs', ${JSON.stringify(JSON.stringify(prefs))}); ${reload}`);
    await page();
    await control.call("main", "overlay_toggle");
    await eventually(async () => (await control.request({ op: "windows" })).ok.find((w) => w.label === "overlay")?.visible, 30_000, "the overlay");
    if (tray) {
      await control.call("main", "plugin:window|close", { label: "main" });
      await eventually(() => control.js("main", "return document.hidden;"), 30_000, "the main window in the tray");
    }
    // A hidden window draws no frames.
    const drawing = tray ? ["overlay"] : ["main", "overlay"];
    // Without the heap hold, for what it buys: the pages find no hold to ask for.
    if (!holding) for (const label of ["main", "overlay"]) await control.js(label, "window.__tolmHoldHeap = undefined; return true;");
    // Asked as a user asks: seconds after the windows open, by when their pages have readied the
    // renderer, not in the same second.
    await sleep(SETTLED_MS);
    const ask = async (question, shown) => {
      await control.js(
        "main",
        `const q = document.querySelector('#q');
         q.value = ${JSON.stringify(question)};
         q.dispatchEvent(new Event('input', { bubbles: true }));
         return true;`,
      );
      await Promise.all(drawing.map((label) => startFrames(control, label)));
      const faultsBefore = webFaults(host.pid);
      await eventually(() => control.js("main", `const b = document.querySelector("[data-action='generate']"); if (!b || b.disabled) return false; b.click(); return true;`), 30_000, "Generate");
      await eventually(() => control.js("main", `return /Answered in \\d+ ms/.test(document.body.textContent) && document.querySelector('article.answer')?.textContent.includes(${JSON.stringify(shown)});`), 300_000, "the answer's end");
      await eventually(() => control.js("overlay", `return !document.querySelector('.overlay-current .caret') && document.querySelector('.overlay-current')?.textContent.includes(${JSON.stringify(shown)});`), 60_000, "the overlay's answer");
      const frames = Object.fromEntries(await Promise.all(drawing.map(async (label) => [label, await stopFrames(control, label)])));
      return { ...frames, faults: webFaults(host.pid) - faultsBefore };
    };
    const first = await ask("Show me the whole table please", "slow ones retried");
    const second = await ask("And the next one please", "expire them after a minute");
    const where = { main: "main window", overlay: "overlay" };
    console.log(`WebKitGTK, the real page${tray ? ", the main window in the tray" : ""}${holding ? "" : ", no heap hold"} (${load()}):`);
    console.log(`  ${CAP_ROWS}-row table and a sentence after it (${table.length} chars, a word a token):`);
    for (const label of drawing) console.log(`    ${where[label]}: ${frameLine(first[label])}`);
    console.log(`    web processes: ${first.faults} page faults`);
    console.log("  the next answer (the table moves to the overlay's past answers):");
    for (const label of drawing) console.log(`    ${where[label]}: ${frameLine(second[label])}`);
    console.log(`    web processes: ${second.faults} page faults`);
  } finally {
    await control.call("main", "overlay_toggle").catch(() => {});
    await control.js("main", `window.__beforeReload = true; localStorage.removeItem('tavik.prefs'); ${reload}`);
    await page();
    await fake.stop();
    await rm(dir, { recursive: true, force: true });
  }
}

// The renderer alone on a fixture page put into the main window in place of the page's own root.
async function fixtureBench(control) {
  // The page's own tree keeps its element; the fixture draws into a new root of the answer
  // column's width.
  await control.js(
    "main",
    `document.getElementById('root').id = 'page-root';
     const root = document.body.appendChild(document.createElement('div'));
     root.id = 'root';
     root.className = 'bench-root';
     root.style.width = '720px';
     ${bundle.outputFiles[0].text};
     return !!window.__answer;`,
  );
  const run = (code, args) => control.request({ op: "js", label: "main", js: `const [a, b] = ${JSON.stringify(args)}; return ${code};` }, 300_000).then((r) => {
    if ("err" in r) throw new Error(r.err);
    return r.ok;
  });
  const answer = makeAnswer();
  await run("(window.__answer.whole(a), window.__answer.stream(b))", [answer, tokenize(answer, 500)]);
  console.log(`WebKitGTK (${load()}):`);
  // WebKit's clock ticks in whole milliseconds here, so a token's time is the mean of a run's.
  // `tokensOnly`: the last time, the answer's end, is left out.
  const meanPerToken = async (code, args, tokensOnly = false) => {
    const runs = [];
    for (let r = 0; r <= RUNS; r++) {
      const times = (await run(code, args)).slice(0, tokensOnly ? -1 : undefined);
      if (r > 0) runs.push(times.reduce((x, y) => x + y, 0) / times.length);
    }
    return quantile(runs.sort((x, y) => x - y), 0.5);
  };
  for (const { name, text, head, tail } of longAnswerTails()) {
    const mean = await meanPerToken("window.__answer.stream(b, a)", [head, tail]);
    // As the page streams: each token added to the answer's text and drawn in a frame of its own.
    const added = await meanPerToken("window.__answer.streamAdded(b, 1, Infinity, a)", [head, tail], true);
    // The floor: the same tokens appended to one text node after the same text.
    const floor = await meanPerToken("window.__answer.textNode(b, a)", [head, tail]);
    console.log(
      `  ${name}: ${text.length} chars, mean per token over ${TAIL_TOKENS} tokens (median of ${RUNS} runs): ` +
        `whole text each token ${mean.toFixed(3)} ms, added text ${added.toFixed(3)} ms; a text node ${floor.toFixed(3)} ms`,
    );
  }
  // A table as long as the ceiling lets through, as the page streams it: the slowest frame is
  // how long a click (Stop) may wait for its handler.
  {
    const table = capTable();
    const times = await run("window.__answer.streamAdded(a, 4, 60000)", [tokens(table, 20)]);
    const sorted = [...times].sort((x, y) => x - y);
    console.log(
      `  ${CAP_ROWS}-row table (${table.length} chars) in 20-character tokens, 4 a frame: ` +
        `slowest frame ${sorted.at(-1).toFixed(0)} ms, p99 ${quantile(sorted, 0.99).toFixed(0)} ms, ` +
        `median ${quantile(sorted, 0.5).toFixed(0)} ms, ${times.reduce((x, y) => x + y, 0).toFixed(0)} ms in all over ${times.length} frames`,
    );
    // The same table served whole from the answer cache: one token and the end at once.
    const served = await run("window.__answer.handedWhole(a)", [table]);
    console.log(
      `  ${CAP_ROWS}-row table handed over whole (from the answer cache): slowest frame ${Math.max(...served).toFixed(0)} ms, ` +
        `${served.reduce((x, y) => x + y, 0).toFixed(0)} ms in all over ${served.length} frames`,
    );
  }
  if (process.env.TOLM_BENCH_ONLY !== "tokens") {
    const long = new Set(["1 MB plain answer", "200 KB line without a full stop"]);
    for (const { name, text } of [...HOSTILE.filter((h) => long.has(h.name)), { name: "32 KB paragraph", text: longParagraph() }]) {
      // The median of five renders after one that compiles the code this input reaches.
      const whole = await run("Array.from({ length: 6 }, () => window.__answer.whole(a)).slice(1).sort((x, y) => x - y)[2]", [text]);
      console.log(`  ${name} (${text.length} chars): whole ${whole.toFixed(2)} ms`);
    }
    // As the page streams them: 20-character tokens, four a frame, the added text drawn each frame.
    console.log(`  streamed in 20-character tokens, 4 a frame (${load()}):`);
    for (const { name, text } of [...HOSTILE, { name: "32 KB paragraph", text: longParagraph() }]) {
      const times = await run("window.__answer.streamAdded(a, 4, 60000)", [tokens(text, 20)]);
      const sorted = [...times].sort((x, y) => x - y);
      const total = times.reduce((x, y) => x + y, 0);
      console.log(
        `    ${name}: ${total.toFixed(0)} ms in all over ${times.length} frames, per frame p99 ${quantile(sorted, 0.99).toFixed(0)} ms, slowest ${sorted.at(-1).toFixed(0)} ms`,
      );
    }
  }
}
