// The page-load benchmark (bench/page_ready.sh runs it): one worker, no retries, the
// same chromium as the browser suite. It starts its own server; no global setup.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "@playwright/test";

const HERE = path.dirname(fileURLToPath(import.meta.url));

export default defineConfig({
  testDir: ".",
  testMatch: "**/*.bench.ts",
  workers: 1,
  retries: 0,
  timeout: 600_000,
  reporter: [["list"]],
  outputDir: path.join(HERE, "..", "..", "bench-results"),
  use: {
    browserName: "chromium",
    launchOptions: { executablePath: "/usr/bin/chromium" },
    viewport: { width: 1440, height: 900 },
  },
});
