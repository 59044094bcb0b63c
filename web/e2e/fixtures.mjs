// Builds the answer-renderer fixture page next to the built page's style sheet.
import * as esbuild from "esbuild";
import { mkdtemp, readFile, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const WEB = join(dirname(fileURLToPath(import.meta.url)), "..");
export const DIST = join(WEB, "dist");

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
