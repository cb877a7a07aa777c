// Time to usable of the run history (/runs) and of Compare (/compare) over a long history
// next to a short one, and how fast the history's search answers a keystroke
// (bench/history_page.sh starts the long one and runs this). The long history is the
// server at OMBRIX_URL (signed in with OMBRIX_TOKEN); the short one is the browser suite's
// F-runs-mixed fixture (7 runs), started here. Each page is loaded ROUNDS times with a cold
// and with a warm cache, timed from the navigation's start until it shows its content with
// no busy indicator. A keystroke is timed from its keydown until the frame whose table
// shows the new result: typing a character no run matches (every row leaves) and deleting
// it again (every row comes back). Prints the medians side by side; fails when a page of
// the long history takes more than LIMIT (1.5) times the short one's, or a keystroke more
// than KEY_MS (100) ms.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import type { Browser, BrowserContext, Page } from "@playwright/test";
import { buildFixture, freePort, startServer, stopAll } from "../support/servers";
import { expect, test } from "../support/test";

const ROUNDS = Number(process.env.ROUNDS ?? 7);
const LIMIT = Number(process.env.LIMIT ?? 1.5);
const KEY_MS = Number(process.env.KEY_MS ?? 100);
const LONG_URL = process.env.OMBRIX_URL ?? "";
const LONG_TOKEN = process.env.OMBRIX_TOKEN ?? "";

const PAGES = [
  { name: "/runs", path: "/runs", root: "page-runs", shown: '[data-testid="history-link"]' },
  { name: "/compare", path: "/compare", root: "page-compare", shown: '[data-testid="pick-a"]' },
];

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The page's clock (ms since the navigation started) at the first frame where the page
// shows `shown` inside `root` and no busy indicator.
async function usable(page: Page, root: string, shown: string): Promise<number> {
  const handle = await page.waitForFunction(
    ({ root, shown }) => {
      const main = document.querySelector(`[data-testid="${root}"]`);
      if (!main || !main.querySelector(shown)) return false;
      if (document.querySelector(".spinner, .page-loading")) return false;
      return performance.now();
    },
    { root, shown },
    { polling: "raf", timeout: 60_000 },
  );
  return (await handle.jsonValue()) as number;
}

// Ms from the keydown of `key` in the history's search until the frame that shows `done`
// (a selector).
async function keystroke(page: Page, key: string, done: string): Promise<number> {
  await page.evaluate(() => {
    const box = document.querySelector('[data-testid="filter-q"]') as HTMLInputElement;
    box.addEventListener("keydown", () => ((window as unknown as { t0: number }).t0 = performance.now()), { once: true, capture: true });
  });
  await page.keyboard.press(key);
  const handle = await page.waitForFunction(
    (done) => {
      const t0 = (window as unknown as { t0?: number }).t0;
      return t0 !== undefined && document.querySelector(done) !== null ? performance.now() - t0 : false;
    },
    done,
    { polling: "raf", timeout: 60_000 },
  );
  await page.evaluate(() => delete (window as unknown as { t0?: number }).t0);
  return (await handle.jsonValue()) as number;
}

interface Figures {
  pages: Record<string, { cold: number; warm: number }>;
  type: number;
  clear: number;
}

async function measure(browser: Browser, base: string, signIn: (c: BrowserContext) => Promise<void>): Promise<Figures> {
  const samples: Record<string, { cold: number[]; warm: number[] }> = {};
  for (const p of PAGES) samples[p.name] = { cold: [], warm: [] };
  for (let round = 0; round < ROUNDS + 1; round++) {
    for (const p of PAGES) {
      const context = await browser.newContext();
      await signIn(context);
      const times: number[] = [];
      for (let load = 0; load < 2; load++) {
        const page = await context.newPage();
        await page.goto(`${base}${p.path}`, { waitUntil: "commit" });
        times.push(await usable(page, p.root, p.shown));
        await page.close();
      }
      await context.close();
      // The first round warms the server's caches and is not counted.
      if (round === 0) continue;
      samples[p.name].cold.push(times[0]);
      samples[p.name].warm.push(times[1]);
    }
  }
  const context = await browser.newContext();
  await signIn(context);
  const page = await context.newPage();
  await page.goto(`${base}/runs`);
  await expect(page.locator('[data-testid="history-link"]').first()).toBeVisible({ timeout: 60_000 });
  await page.getByTestId("filter-q").focus();
  const typed: number[] = [];
  const cleared: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    typed.push(await keystroke(page, "~", '[data-testid="runs"] .table__empty'));
    cleared.push(await keystroke(page, "Backspace", '[data-testid="history-link"]'));
  }
  await context.close();
  const pages: Figures["pages"] = {};
  for (const p of PAGES) pages[p.name] = { cold: median(samples[p.name].cold), warm: median(samples[p.name].warm) };
  return { pages, type: median(typed), clear: median(cleared) };
}

test("time to usable of the run history and Compare, long history next to short", async ({ browser }) => {
  expect(LONG_URL, "OMBRIX_URL names the server of the long history").not.toBe("");
  const parent = mkdtempSync(path.join(tmpdir(), "ombrix-bench-"));
  try {
    const ports = { alpha: await freePort() };
    const described = buildFixture("F-runs-mixed", parent, ports);
    await startServer(described.root, await freePort(), [ports.alpha]);
    const shortBase = `http://127.0.0.1:${ports.alpha}`;
    const short = await measure(browser, shortBase, async (c) => {
      const res = await c.request.post(`${shortBase}/api/auth/login`, { data: { username: "root", password: "root-pw" } });
      expect((await res.json()).success).toBe(true);
    });
    const long = await measure(browser, LONG_URL, async (c) => {
      await c.addCookies([{ name: "token", value: LONG_TOKEN, url: LONG_URL }]);
    });
    const runsOf = async (base: string, c: (ctx: BrowserContext) => Promise<void>) => {
      const ctx = await browser.newContext();
      await c(ctx);
      const n = ((await (await ctx.request.get(`${base}/api/runs`)).json()) as unknown[]).length;
      await ctx.close();
      return n;
    };
    const longRuns = await runsOf(LONG_URL, async (c) => c.addCookies([{ name: "token", value: LONG_TOKEN, url: LONG_URL }]));
    const f = (n: number) => n.toFixed(0).padStart(9);
    const lines = [
      `median of ${ROUNDS}, ms (usable: from navigation start; keystroke: from keydown to the table's new frame)`,
      `${"".padEnd(22)}${"7 runs".padStart(9)}${`${longRuns} runs`.padStart(13)}   ratio`,
    ];
    const verdict: [string, number, number][] = [];
    for (const p of PAGES) {
      for (const state of ["cold", "warm"] as const) {
        const a = short.pages[p.name][state];
        const b = long.pages[p.name][state];
        lines.push(`${`${p.name} ${state} usable`.padEnd(22)}${f(a)}${f(b).padStart(13)}   ${(b / a).toFixed(2)}`);
        verdict.push([`${p.name} ${state}`, b / a, LIMIT]);
      }
    }
    lines.push(`${"search: type".padEnd(22)}${f(short.type)}${f(long.type).padStart(13)}`);
    lines.push(`${"search: clear".padEnd(22)}${f(short.clear)}${f(long.clear).padStart(13)}`);
    console.log(lines.join("\n"));
    expect(longRuns, "the long history holds every generated run").toBeGreaterThanOrEqual(Number(process.env.RUNS ?? 10000));
    for (const [what, ratio, limit] of verdict) expect(ratio, what).toBeLessThanOrEqual(limit);
    expect(long.type, "a typed keystroke").toBeLessThanOrEqual(KEY_MS);
    expect(long.clear, "a deleting keystroke").toBeLessThanOrEqual(KEY_MS);
  } finally {
    await stopAll();
    rmSync(parent, { recursive: true, force: true });
  }
});
