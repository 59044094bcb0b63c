// The start of every test file that drives the built page over the fake hub: the build served as
// the shell serves it, one Chromium profile, and one page per window for the whole file, as the
// shell has them.
import { after, before } from "node:test";
import { launch } from "./browser.mjs";
import { DIST } from "./fixtures.mjs";
import { FakeHub } from "./hub.mjs";
import { serve } from "./server.mjs";

// Opens the pages of `labels` ("main", "overlay", "region"), in that order, before the file's
// tests, and closes everything after them. The hub is there at once, for the file's replies;
// `prepare(context)` runs before the first page loads, for what the windows must find from their
// start (the replies they ask for then, a clock the test moves); `opened(pages)` gets the pages by
// label. `launch` is the browser's options. The returned object holds the hub, and the server once
// it serves.
export function openWindows(labels, { launch: options, prepare, opened } = {}) {
  const held = { hub: new FakeHub(null), server: null, browser: null };
  before(async () => {
    held.server = await serve({ "/": DIST });
    held.browser = await launch(options);
    held.hub.context = held.browser.context;
    await prepare?.(held.browser.context);
    const pages = {};
    for (const label of labels) {
      pages[label] = await held.hub.page(label, `${held.server.origin}/${label === "main" ? "" : `#${label}`}`);
    }
    opened?.(pages);
  });
  after(async () => {
    await held.browser?.close();
    await held.server?.close();
  });
  return held;
}
