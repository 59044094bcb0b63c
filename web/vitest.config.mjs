import { defineConfig } from "vitest/config";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  test: {
    // Pure logic runs in node; files that need a document ask for happy-dom themselves.
    environment: "node",
    include: ["test/**/*.test.{ts,tsx}"],
    pool: "threads",
    testTimeout: 10_000,
  },
});
