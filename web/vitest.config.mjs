import { defineConfig } from "vitest/config";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  test: {
    // Pure logic runs in node; files that need a document ask for happy-dom themselves.
    environment: "node",
    include: ["test/**/*.test.{ts,tsx}"],
    pool: "threads",
    // No case here waits on a clock (timed behaviour runs on fake timers), so the limit only
    // catches a hang. It is wall time, though, and a case's CPU work is fixed: on a machine
    // loaded far past its cores a worker thread gets a small slice, and a case that takes 0.5 s
    // (a main-window mount) or 3 s (re-parsing a growing table per token) alone took 13 s and 80 s.
    // Hence a limit far above any case's work instead of one sized for an idle machine.
    testTimeout: 300_000,
    hookTimeout: 300_000,
  },
});
