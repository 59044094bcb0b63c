// The answer renderer in real Chromium, on a page that holds only it and the built style sheet.
import assert from "node:assert/strict";
import { mkdir, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { buildAnswerFixture, computedColors, contrast, distance, DIST, OUTPUT } from "./fixtures.mjs";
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
        // A block that is no longer the last keeps the space after it.
        codeMargin: css(".md pre").marginBottom,
        marked: [...document.querySelectorAll(".md > .md-block")].map((b) => b.classList.contains("md-last")),
      };
    });
    assert.equal(styles.h, "rgb(46, 209, 128)");
    assert.equal(styles.hSize, "16px");
    assert.match(styles.code, /^"JetBrains Mono Variable"/);
    assert.equal(styles.table, "block");
    assert.equal(styles.tableOverflow, "auto");
    assert.equal(styles.lastMargin, "0px");
    assert.equal(styles.codeMargin, "8px");
    assert.deepEqual(styles.marked, [false, false, false, false, true]);
  });

  it("runs Arabic and Hebrew paragraphs right to left, English ones left to right", async () => {
    await show("مرحبا بالعالم، هذا نص عربي.\n\nשלום עולם, זה טקסט בעברית.\n\n- פריט ברשימה\n\nEnglish stays left to right.");
    const sides = await page.evaluate(() =>
      [...document.querySelectorAll(".md p, .md li")].map((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        const text = range.getBoundingClientRect();
        const box = el.getBoundingClientRect();
        // Which edge of its box the line keeps to, and where its first letter stands.
        const first = document.createRange();
        first.setStart(el.firstChild, 0);
        first.setEnd(el.firstChild, 1);
        const letter = first.getBoundingClientRect();
        return {
          edge: Math.abs(text.right - box.right) < 2 ? "right" : Math.abs(text.left - box.left) < 2 ? "left" : "?",
          firstAt: letter.left - text.left > text.width / 2 ? "right" : "left",
        };
      }),
    );
    assert.deepEqual(sides, [
      { edge: "right", firstAt: "right" },
      { edge: "right", firstAt: "right" },
      { edge: "right", firstAt: "right" },
      { edge: "left", firstAt: "left" },
    ]);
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

describe("a streamed answer with footnotes, code and a table", () => {
  const answer =
    "## Two pointers\n\nSort first[^sort], then walk inward from both ends[^walk].\n\n" +
    "```python\ndef pair(xs, target):\n    xs.sort()\n    i, j = 0, len(xs) - 1\n    while i < j:\n" +
    "        s = xs[i] + xs[j]\n        if s == target:\n            return i, j\n        i, j = (i + 1, j) if s < target else (i, j - 1)\n    return None\n```\n\n" +
    "| step | cost |\n|---|---|\n| sort | $O(n \\log n)$ |\n| walk | $O(n)$ |\n\n" +
    "The walk never revisits a pair[^walk].\n\n[^sort]: Any comparison sort.\n[^walk]: Each step moves one end.";

  for (const theme of ["dark", "light"]) {
    it(`is numbered once, styled and kept as a picture: ${theme} theme`, async () => {
      await page.evaluate((dark) => {
        document.documentElement.className = dark ? "dark oled" : "";
        return Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
      }, theme === "dark");
      await page.evaluate((ts) => window.__answer.stream(ts), answer.match(/[\s\S]{1,4}/g));
      const calls = await page.locator(".md a[data-footnote-ref]").allInnerTexts();
      assert.deepEqual(calls, ["1", "2", "2"]);
      assert.equal(await page.locator(".md section[data-footnotes]").count(), 1);
      assert.equal(await page.locator(".md section[data-footnotes] li").count(), 2);
      assert.equal(await page.locator(".md pre code").innerText(), "def pair(xs, target):\n    xs.sort()\n    i, j = 0, len(xs) - 1\n    while i < j:\n        s = xs[i] + xs[j]\n        if s == target:\n            return i, j\n        i, j = (i + 1, j) if s < target else (i, j - 1)\n    return None\n");

      const look = await page.evaluate(computedColors, {
        th: [".md th", "backgroundColor"],
        heading: [".md h2", "color"],
        body: [".md p", "color"],
        ligatures: [".md pre code", "fontVariantLigatures"],
      });
      assert.equal(look.ligatures, "none");
      // On black the header shading needs 3:1 to be seen at all; in the light theme a shading
      // that strong would leave the header's dark text below 4.5:1, so it stays subtle there.
      const shading = contrast(look.th, look.page);
      if (theme === "dark") assert.ok(shading >= 3, `table header shading ${shading.toFixed(2)}:1`);
      const heading = contrast(look.heading, look.page);
      assert.ok(heading >= 4.5, `heading text ${heading.toFixed(2)}:1`);
      // Headings are already bold at the body's size: their colour must tell them apart too.
      assert.ok(distance(look.heading, look.body) >= 100, `heading ${look.heading}, body ${look.body}`);

      // A back-link scrolls to its call in the page, which stays where it is.
      const url = page.url();
      await page.locator(".md a[data-footnote-backref]").first().click();
      assert.equal(page.url(), url);

      await mkdir(OUTPUT, { recursive: true });
      const file = join(OUTPUT, `answer-chromium-${theme}.png`);
      await writeFile(file, await page.locator(".md").screenshot());
      console.log(`screenshot: ${file}`);
    });
  }
});
