// The browser suite: Debian's chromium against the real server (see global-setup.ts).
// Run from the staged web/ folder of a build: `node node_modules/@playwright/test/cli.js
// test -c e2e/playwright.config.ts` (CTest's web_ui_browser does this).
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "@playwright/test";

const HERE = path.dirname(fileURLToPath(import.meta.url));

export default defineConfig({
  testDir: ".",
  testMatch: "**/*.spec.ts",
  globalSetup: "./global-setup.ts",
  fullyParallel: false,
  // Each worker drives its own browser, which keeps about a core busy; half the machine's
  // cores leaves the rest to the servers under test and to the suites running beside this one.
  workers: process.env.OMBRIX_E2E_WORKERS
    ? Number(process.env.OMBRIX_E2E_WORKERS)
    : Math.max(4, Math.floor(os.availableParallelism() / 2)),
  retries: 0,
  timeout: 90_000,
  expect: { timeout: 10_000 },
  reporter: [["list"]],
  outputDir: path.join(HERE, "..", "e2e-results"),
  use: {
    browserName: "chromium",
    launchOptions: { executablePath: "/usr/bin/chromium" },
    viewport: { width: 1280, height: 800 },
    trace: "retain-on-failure",
    screenshot: "only-on-failure",
  },
});
