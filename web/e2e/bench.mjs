// Streams answers through StreamingAnswer in Chromium and reports the time per token, render and
// layout included: a 20 KB mixed answer (prose, code blocks, a table, math) as 2,000 tokens, and
// the last tokens of a 300-line code block, of a 150-row table, of a 150-item list and of an
// answer whose 60 paragraphs cite footnotes, where a token costs most. Then hostile answers and one long
// paragraph, each rendered whole and streamed in 20-character tokens: as the whole answer handed
// over each token (how the page once streamed), and as the page streams now, the added text
// handed over and drawn once a frame, with one token and with four tokens a frame. A frame's
// time is the tokens' handling, the redraw and its layout.
//   TOLM_BENCH_ONLY=hostile  runs only the hostile and long answers; =tokens only the rest
//   TOLM_BENCH_INPUT=text    only the hostile and long answers whose name holds the text
import { rm } from "node:fs/promises";
import { loadavg } from "node:os";
import { HOSTILE, longParagraph, tokens as pieces } from "../test/fixtures/answers.mjs";
import { launch } from "./browser.mjs";
import { CAP_ROWS, capTable, longAnswerTails, makeAnswer, TAIL_TOKENS, tokenize } from "./bench-answers.mjs";
import { buildAnswerFixture, DIST } from "./fixtures.mjs";
import { serve } from "./server.mjs";

const TOKENS = 2_000;
const RUNS = Number(process.env.TOLM_BENCH_RUNS ?? 3);

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

// A render that runs past this is stopped (its page closed) and reported as over it.
const LIMIT_MS = Number(process.env.TOLM_BENCH_LIMIT_MS ?? 60_000);
const ms = (t) => (t >= 1000 ? `${(t / 1000).toFixed(2)} s` : `${t.toFixed(2)} ms`);

async function openPage(origin) {
  const browser = await launch();
  const page = await browser.context.newPage();
  await page.goto(`${origin}/fixture/index.html`);
  await page.waitForSelector("body[data-ready='1']");
  // Compiled code, as a page that has shown answers before has it.
  const answer = makeAnswer();
  await page.evaluate(([a, ts]) => (window.__answer.whole(a), window.__answer.stream(ts)), [answer, tokenize(answer, 500)]);
  return { browser, page };
}

// Runs `fn(page)`; when it takes longer than LIMIT_MS the browser is closed and a new one opened.
async function guarded(session, origin, fn) {
  let timer;
  const over = new Promise((resolve) => (timer = setTimeout(() => resolve(null), LIMIT_MS + 10_000)));
  try {
    const result = await Promise.race([fn(session.current.page), over]);
    if (result !== null) return result;
    await session.current.browser.close();
    session.current = await openPage(origin);
    return null;
  } finally {
    clearTimeout(timer);
  }
}

async function hostile(origin) {
  const session = { current: await openPage(origin) };
  try {
    const inputs = [...HOSTILE, { name: "32 KB paragraph", text: longParagraph() }].filter(({ name }) =>
      name.includes(process.env.TOLM_BENCH_INPUT ?? ""),
    );
    console.log(`hostile and long answers (limit ${LIMIT_MS / 1000} s per render run; ${load()}):`);
    for (const { name, text } of inputs) {
      // The median of five renders after one that compiles the code this input reaches.
      const whole = await guarded(session, origin, (page) =>
        page.evaluate((t) => {
          const times = Array.from({ length: 6 }, () => window.__answer.whole(t)).slice(1);
          return times.sort((a, b) => a - b)[2];
        }, text),
      );
      const ts = pieces(text, 20);
      const wholeText = whole === null ? `over ${LIMIT_MS / 1000} s` : ms(whole);
      console.log(`  ${name} (${text.length} chars): whole ${wholeText}; streamed as ${ts.length} tokens:`);
      const runs = [
        ["whole answer each token", (page) => page.evaluate(([t, limit]) => window.__answer.stream(t, "", limit), [ts, LIMIT_MS]), 1],
        ...[1, 4].map((n) => [
          `added text, ${n} token${n > 1 ? "s" : ""} a frame`,
          (page) => page.evaluate(([t, k, limit]) => window.__answer.streamAdded?.(t, k, limit) ?? "absent", [ts, n, LIMIT_MS]),
          n,
        ]),
      ];
      for (const [how, run, perFrame] of runs) {
        const times = await guarded(session, origin, run);
        if (times === "absent") {
          console.log(`    ${how}: not in this build`);
          continue;
        }
        const frames = Math.ceil(ts.length / perFrame) + 1;
        let streamText = `over ${LIMIT_MS / 1000} s`;
        if (times !== null) {
          const total = times.reduce((a, b) => a + b, 0);
          const sorted = [...times].sort((a, b) => a - b);
          const per = `per frame median ${ms(quantile(sorted, 0.5))}, p99 ${ms(quantile(sorted, 0.99))}, slowest ${ms(sorted.at(-1))}`;
          streamText =
            times.length === frames
              ? `${ms(total)} in all, ${per}`
              : `stopped after ${times.length} of ${frames} frames at ${ms(total)}, ${per}`;
        }
        console.log(`    ${how}: ${streamText}`);
      }
    }
  } finally {
    await session.current.browser.close();
  }
}

// The machine's load while the figures were taken: they are wall times.
const load = () => `load average ${loadavg().map((l) => l.toFixed(1)).join(", ")}`;

async function main() {
  console.log(load());
  const fixture = await buildAnswerFixture();
  const server = await serve({ "/": DIST, "/fixture/": fixture }, { isolate: true });
  if (process.env.TOLM_BENCH_ONLY === "hostile") {
    try {
      await hostile(server.origin);
    } finally {
      await server.close();
      await rm(fixture, { recursive: true, force: true });
    }
    return;
  }
  const browser = await launch();
  try {
    const page = await browser.context.newPage();
    await page.goto(`${server.origin}/fixture/index.html`);
    await page.waitForSelector("body[data-ready='1']");
    const answer = makeAnswer();
    const tokens = tokenize(answer, TOKENS);
    const isolated = await page.evaluate(() => crossOriginIsolated);
    console.log(`answer: ${answer.length} chars, ${tokens.length} tokens, isolated timers: ${isolated}`);
    // One warm-up pass so the measured runs see compiled code.
    await page.evaluate((ts) => window.__answer.stream(ts), tokens);
    const medians = [];
    for (let run = 1; run <= RUNS; run++) {
      const times = await page.evaluate((ts) => window.__answer.stream(ts), tokens);
      const sorted = [...times].sort((a, b) => a - b);
      const mean = times.reduce((a, b) => a + b, 0) / times.length;
      const median = quantile(sorted, 0.5);
      medians.push(median);
      console.log(
        `run ${run}: per token median ${median.toFixed(3)} ms, p95 ${quantile(sorted, 0.95).toFixed(3)} ms, ` +
          `max ${sorted.at(-1).toFixed(3)} ms, mean ${mean.toFixed(3)} ms, total ${(mean * times.length).toFixed(0)} ms`,
      );
    }
    medians.sort((a, b) => a - b);
    console.log(`StreamingAnswer: median per token ${quantile(medians, 0.5).toFixed(3)} ms (goal < 1 ms)`);

    for (const { name, text, head, tail } of longAnswerTails()) {
      const runs = [];
      for (let run = 0; run <= RUNS; run++) {
        const times = await page.evaluate(([h, ts]) => window.__answer.stream(ts, h), [head, tail]);
        if (run > 0) runs.push(quantile([...times].sort((a, b) => a - b), 0.5));
      }
      runs.sort((a, b) => a - b);
      console.log(`${name}: ${text.length} chars, median per token ${quantile(runs, 0.5).toFixed(3)} ms over ${TAIL_TOKENS} tokens`);
    }
    // The ceiling's table served whole from the answer cache: one token and the end at once; the
    // slowest frame is how long the window stands still.
    const table = capTable();
    for (let run = 0; run <= RUNS; run++) {
      const times = await page.evaluate((t) => window.__answer.handedWhole(t), table);
      if (run === 0) continue;
      console.log(
        `${CAP_ROWS}-row table handed over whole, run ${run}: slowest frame ${Math.max(...times).toFixed(1)} ms, ` +
          `${times.reduce((a, b) => a + b, 0).toFixed(0)} ms in all over ${times.length} frames`,
      );
    }
  } finally {
    await browser.close();
  }
  try {
    if (process.env.TOLM_BENCH_ONLY !== "tokens") await hostile(server.origin);
  } finally {
    await server.close();
    await rm(fixture, { recursive: true, force: true });
  }
}

await main();
