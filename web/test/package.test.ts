import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const web = join(__dirname, "..");
const scripts: Record<string, string> = JSON.parse(readFileSync(join(web, "package.json"), "utf8")).scripts;

describe("npm scripts", () => {
  it.each(Object.entries(scripts))("%s names only files that exist", (_, command) => {
    const paths = [...command.matchAll(/(?:^|\s)((?:\.\/)?[\w./-]+\.m?[jt]sx?|e2e\/)(?=\s|$)/g)].map((m) => m[1]);
    for (const p of paths) expect(existsSync(join(web, p)), p).toBe(true);
  });
});
