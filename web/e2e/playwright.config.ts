// The browser suite: Debian's chromium against the real server (see global-setup.ts).
// Run from the staged web/ folder of a build: `node node_modules/@playwright/test/cli.js
// test -c e2e/playwright.config.ts` (CTest's web_ui_browser does this).
import path from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "@playwright/test";

const HERE = path.dirname(fileURLToPath(import.meta.url));

export default defineConfig({
  testDir: ".",
  testMatch: "**/*.spec.ts",
  globalSetup: "./global-setup.ts",
  fullyParallel: false,
  // Each worker drives its own browser. Under CTest, OMBRIX_E2E_SLOTS is the number of slots
  // the suite holds (half the cores, at least four: CMakeLists.txt); OMBRIX_E2E_WORKERS wins.
  workers: Number(process.env.OMBRIX_E2E_WORKERS || process.env.OMBRIX_E2E_SLOTS || 4),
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
