// Builds the answer-renderer fixture page next to the built page's style sheet.
import * as esbuild from "esbuild";
import { mkdtemp, readFile, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const WEB = join(dirname(fileURLToPath(import.meta.url)), "..");
export const DIST = join(WEB, "dist");
// Pictures of the page that tests keep for people to look at.
export const OUTPUT = process.env.TOLM_OUTPUT ?? join(WEB, "test-output");

const channels = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);

// A computed colour laid over an opaque one, as "rgb(r, g, b)".
export function blend(top, bottom) {
  const [R, G, B] = channels(bottom);
  const [r, g, b, a = 1] = channels(top);
  return `rgb(${r * a + R * (1 - a)}, ${g * a + G * (1 - a)}, ${b * a + B * (1 - a)})`;
}

// WCAG contrast between two computed colours; a translucent `top` is laid over `bottom` first.
export function contrast(top, bottom) {
  const lum = (c) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    const [r, g, b] = channels(c);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const x = lum(blend(top, bottom));
  const y = lum(bottom);
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

// How far apart two opaque colours are, as a distance in sRGB (0 to 441).
export function distance(x, y) {
  const [a, b] = [channels(x), channels(y)];
  return Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// Run in the page: computed colours by name; "page" is the theme's background colour.
export function computedColors(wanted) {
  const probe = document.body.appendChild(document.createElement("div"));
  probe.style.background = "hsl(var(--background))";
  const out = { page: getComputedStyle(probe).backgroundColor };
  probe.remove();
  for (const [name, [selector, property]] of Object.entries(wanted)) {
    out[name] = getComputedStyle(document.querySelector(selector))[property];
  }
  return out;
}

export async function builtStyleSheet() {
  const html = await readFile(join(DIST, "index.html"), "utf8");
  const m = /href="(\/assets\/index-[^"]+\.css)"/.exec(html);
  if (!m) throw new Error("web/dist has no style sheet: run the page build first");
  return m[1];
}

export async function buildAnswerFixture() {
  const out = await mkdtemp(join(tmpdir(), "tolm-fixture-"));
  await esbuild.build({
    absWorkingDir: WEB,
    entryPoints: { answer: "e2e/fixtures/answer.tsx" },
    bundle: true,
    format: "esm",
    jsx: "automatic",
    jsxImportSource: "preact",
    minify: true,
    outdir: out,
    logLevel: "warning",
  });
  const css = await builtStyleSheet();
  await writeFile(
    join(out, "index.html"),
    `<!doctype html><html lang="en" class="dark oled"><head><meta charset="UTF-8"><title>answer</title>` +
      `<script type="module" src="/fixture/answer.js"></script><link rel="stylesheet" href="${css}"></head>` +
      `<body><div id="root" style="width:720px"></div></body></html>`,
  );
  return out;
}
