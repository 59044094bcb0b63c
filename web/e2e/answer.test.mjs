// The answer renderer in real Chromium, on a page that holds only it and the built style sheet.
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import { after, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { buildAnswerFixture, DIST } from "./fixtures.mjs";
import { serve } from "./server.mjs";

let server;
let browser;
let fixture;
let page;

before(async () => {
  fixture = await buildAnswerFixture();
  server = await serve({ "/": DIST, "/fixture/": fixture });
  browser = await launch();
  page = await browser.context.newPage();
  await page.goto(`${server.origin}/fixture/index.html`);
  await page.waitForSelector("body[data-ready='1']");
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (fixture) await rm(fixture, { recursive: true, force: true });
});

const show = (text) => page.evaluate((t) => window.__answer.show(t), text);

describe("StreamingAnswer in Chromium", () => {
  it("streams a table, code and math into styled blocks", async () => {
    const answer =
      "## Complexity\n\nUse a heap: $O(n \\log k)$ time.\n\n| op | cost |\n|---|---|\n| push | $O(\\log k)$ |\n\n" +
      "```python\nimport heapq\n\n\ndef top(xs, k):\n    return heapq.nlargest(k, xs)\n```\n\nDone.";
    const tokens = answer.match(/[\s\S]{1,3}/g);
    await page.evaluate((ts) => window.__answer.stream(ts), tokens);
    assert.equal(await page.locator(".md > .md-block").count(), 5);
    assert.equal(await page.locator(".md h2").innerText(), "Complexity");
    assert.equal(await page.locator(".md p").first().innerText(), "Use a heap: O(n log k) time.");
    assert.equal(await page.locator(".md td").nth(1).innerText(), "O(log k)");
    assert.equal(await page.locator(".md pre code").innerText(), "import heapq\n\n\ndef top(xs, k):\n    return heapq.nlargest(k, xs)\n");
    // Headings in the accent colour, code in the mono font, tables scroll instead of overflowing.
    const styles = await page.evaluate(() => {
      const css = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        h: css(".md h2").color,
        hSize: css(".md h2").fontSize,
        code: css(".md pre code").fontFamily,
        table: css(".md table").display,
        tableOverflow: css(".md table").overflowX,
        lastMargin: css(".md > .md-block:last-child > :last-child").marginBottom,
      };
    });
    assert.equal(styles.h, "rgb(46, 209, 128)");
    assert.equal(styles.hSize, "16px");
    assert.match(styles.code, /^"JetBrains Mono Variable"/);
    assert.equal(styles.table, "block");
    assert.equal(styles.tableOverflow, "auto");
    assert.equal(styles.lastMargin, "0px");
  });

  it("never runs markup from an answer", async () => {
    await show('<script>window.__ran = 1</script>\n\n<img src="x" onerror="window.__ran = 2">\n\n[x](javascript:window.__ran=3)');
    await page.locator(".md a").click();
    assert.equal(await page.evaluate(() => window.__ran ?? 0), 0);
    assert.equal(await page.locator(".md script, .md img").count(), 0);
    assert.match(await page.locator(".md").innerText(), /<script>window.__ran = 1<\/script>/);
  });

  it("keeps the window where it is when links are clicked", async () => {
    const url = page.url();
    await show("See [docs](https://example.com/docs), [here](other.html) and a note[^1].\n\n[^1]: The note.");
    const popup = page.context().waitForEvent("page", { timeout: 20_000 });
    await page.locator(".md a", { hasText: "docs" }).click();
    // The outside link asks for a new window (the shell hands that to the browser).
    const opened = await popup;
    assert.notEqual(opened, page);
    await opened.close();
    await page.locator(".md a", { hasText: "here" }).click();
    await page.locator(".md a[data-footnote-ref]").click();
    assert.equal(page.url(), url);
    assert.equal(await page.evaluate(() => document.body.dataset.ready), "1");
  });
});
