// Builds the page into dist/: index.html, one script, one style sheet and the font files,
// each asset name carrying a content hash so the shell's table keys match the HTML.
import * as esbuild from "esbuild";
import { mkdir, readdir, readFile, rename, rm, writeFile } from "node:fs/promises";
import { rmSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const final = join(here, "dist");
// Built aside and swapped in, so a reader of dist/ never sees a half-written page.
const dist = join(here, `.dist-${process.pid}`);
const dev = process.argv.includes("--dev");
process.on("exit", () => rmSync(dist, { recursive: true, force: true }));

await rm(dist, { recursive: true, force: true });
await mkdir(join(dist, "assets"), { recursive: true });

const result = await esbuild.build({
  absWorkingDir: here,
  entryPoints: { index: "src/main.tsx", "index.style": "src/styles/index.css" },
  bundle: true,
  format: "esm",
  target: ["es2022", "safari16"],
  jsx: "automatic",
  jsxImportSource: "preact",
  minify: !dev,
  sourcemap: false,
  legalComments: "none",
  outdir: join(dist, "assets"),
  entryNames: "[name]-[hash]",
  assetNames: "[name]-[hash]",
  // Fonts stay separate files: the page's policy allows no data: fonts.
  loader: { ".woff2": "file", ".woff": "file" },
  metafile: true,
  logLevel: "warning",
});

let script = "";
let style = "";
for (const out of Object.keys(result.metafile.outputs)) {
  const rel = "/" + relative(dist, join(here, out)).split("\\").join("/");
  if (rel.endsWith(".js")) script = rel;
  else if (rel.endsWith(".css")) style = rel;
}
if (!script || !style) throw new Error("build produced no script or style sheet");
// esbuild names a CSS entry after its key; keep the table's "index-<hash>.css" form.
const styleName = style.replace("/index.style-", "/index-");
if (styleName !== style) {
  await rename(join(dist, style), join(dist, styleName));
  style = styleName;
}

const html =
  "<!doctype html>\n" +
  '<html lang="en">\n' +
  "  <head>\n" +
  '    <meta charset="UTF-8" />\n' +
  '    <meta name="viewport" content="width=device-width, initial-scale=1.0" />\n' +
  "    <title>Tolm</title>\n" +
  `    <script type="module" crossorigin src="${script}"></script>\n` +
  `    <link rel="stylesheet" crossorigin href="${style}">\n` +
  "  </head>\n" +
  "  <body>\n" +
  '    <div id="root"></div>\n' +
  "  </body>\n" +
  "</html>\n";
await writeFile(join(dist, "index.html"), html);

// The files of a folder and their bytes, by path inside it; nothing when there is no folder.
async function files(folder) {
  const entries = await readdir(folder, { recursive: true, withFileTypes: true }).catch(() => null);
  if (!entries) return null;
  const out = new Map();
  for (const e of entries) {
    if (!e.isFile()) continue;
    const path = join(e.parentPath ?? e.path, e.name);
    out.set(relative(folder, path), await readFile(path));
  }
  return out;
}
const built = await files(dist);
const current = await files(final);
// The same page as before stays as it is: a build that embeds dist/ then has nothing to do.
const same =
  current !== null && built.size === current.size && [...built].every(([path, bytes]) => current.get(path)?.equals(bytes));
if (!same) {
  const old = join(here, `.dist-old-${process.pid}`);
  await rename(final, old).catch(() => {});
  await rename(dist, final);
  await rm(old, { recursive: true, force: true });
}
console.log(`page built${same ? " (unchanged)" : ""}: ${script} ${style}`);
