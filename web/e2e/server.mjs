// Serves built pages on 127.0.0.1 the way the shell does: unknown paths fall back to the page,
// and HTML carries the compiled content security policy with the page's script hashes.
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, resolve, sep } from "node:path";

export const BASE_CSP =
  "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; connect-src 'self'";

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

// roots: URL prefix -> folder; "/" must be present.
// isolate: cross-origin isolation, which gives the benchmark fine-grained timers.
export async function serve(roots, { isolate = false } = {}) {
  const requests = [];
  const prefixes = Object.keys(roots).sort((a, b) => b.length - a.length);

  // The file for a URL path, trying the shell's fallbacks; null when none exists.
  async function lookup(pathname) {
    const prefix = prefixes.find((p) => pathname.startsWith(p)) ?? "/";
    const root = resolve(roots[prefix]);
    const rel = decodeURIComponent(pathname.slice(prefix.length)).replace(/^\/+/, "");
    for (const candidate of [rel, rel + ".html", rel + "/index.html", "index.html"]) {
      if (!candidate) continue;
      const file = resolve(root, candidate);
      if (!file.startsWith(root + sep)) continue;
      try {
        return { file, body: await readFile(file) };
      } catch {
        // try the next form
      }
    }
    return null;
  }

  async function scriptHashes(html) {
    const out = [];
    for (const m of html.matchAll(/<script[^>]*\ssrc="([^"]+)"/g)) {
      const found = await lookup(m[1]);
      if (found) out.push(`'sha256-${createHash("sha256").update(found.body).digest("base64")}'`);
    }
    return out;
  }

  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    requests.push(url.pathname);
    const found = await lookup(url.pathname).catch(() => null);
    if (!found) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[extname(found.file)] ?? "application/octet-stream";
    const headers = { "content-type": type, "cache-control": "no-store" };
    if (isolate) {
      headers["cross-origin-opener-policy"] = "same-origin";
      headers["cross-origin-embedder-policy"] = "require-corp";
    }
    if (type === "text/html") {
      const hashes = await scriptHashes(found.body.toString("utf8"));
      headers["content-security-policy"] = `${BASE_CSP}; script-src 'self' ${hashes.join(" ")}`;
    }
    res.writeHead(200, headers).end(found.body);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise((done) => {
        server.closeAllConnections?.();
        server.close(done);
      }),
  };
}
