// Time to usable of the project pages over the seeded run history (F-runs), served by the
// real program: for each page, ROUNDS loads in a fresh browser context (cold cache) and as
// many with the assets cached, each timed from the navigation's start until the page shows
// its content and no busy indicator ("usable"), and until its charts are drawn.
// Prints the medians, and fails when the Dashboard's median is more than LIMIT times the
// slowest other page's (both cache states).
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import type { Browser, BrowserContext, Page } from "@playwright/test";
import { buildFixture, freePort, startServer, stopAll } from "../support/servers";
import { expect, test } from "../support/test";

const ROUNDS = Number(process.env.ROUNDS ?? 9);
const LIMIT = Number(process.env.LIMIT ?? 1.1);

const PAGES: { name: string; path: string; root: string }[] = [
  { name: "Home", path: "/", root: "page-home" },
  { name: "Runs", path: "/runs", root: "page-runs" },
  { name: "Dashboard", path: "/dashboard", root: "page-dashboard" },
  { name: "Tests", path: "/tests", root: "page-tests" },
  { name: "Compare", path: "/compare", root: "page-compare" },
  { name: "Requirements", path: "/requirements", root: "page-requirements" },
  { name: "Releases", path: "/releases", root: "page-releases" },
];

interface Sample {
  usable: number;
  charts: number;
  requests: number;
}

// Resolves with the page's clock (ms since the navigation started) at the first frame
// where `ready` holds.
async function firstFrame(page: Page, root: string, charts: boolean): Promise<number> {
  const handle = await page.waitForFunction(
    ({ root, charts }) => {
      const main = document.querySelector(`[data-testid="${root}"]`);
      if (!main) return false;
      if (document.querySelector(".spinner, .page-loading")) return false;
      if ([...document.querySelectorAll(".kpi__value")].some((e) => e.textContent === "…")) return false;
      if (charts && [...document.querySelectorAll(".chart")].some((c) => !c.querySelector("svg.recharts-surface"))) return false;
      return performance.now();
    },
    { root, charts },
    { polling: "raf", timeout: 30_000 },
  );
  return (await handle.jsonValue()) as number;
}

async function load(context: BrowserContext, base: string, p: (typeof PAGES)[number]): Promise<Sample> {
  const page = await context.newPage();
  let requests = 0;
  page.on("request", () => requests++);
  await page.goto(`${base}${p.path}`, { waitUntil: "commit" });
  const usable = await firstFrame(page, p.root, false);
  const charts = await firstFrame(page, p.root, true);
  await page.close();
  return { usable, charts, requests };
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

async function signedInContext(browser: Browser, base: string): Promise<BrowserContext> {
  const context = await browser.newContext();
  const res = await context.request.post(`${base}/api/auth/login`, { data: { username: "root", password: "root-pw" } });
  expect((await res.json()).success).toBe(true);
  return context;
}

test("time to usable of the dashboard and the other pages", async ({ browser }) => {
  const parent = mkdtempSync(path.join(tmpdir(), "ombrix-bench-"));
  try {
    const ports = { alpha: await freePort() };
    const described = buildFixture("F-runs", parent, ports);
    await startServer(described.root, await freePort(), [ports.alpha]);
    const base = `http://127.0.0.1:${ports.alpha}`;
    const results: Record<string, { cold: Sample[]; warm: Sample[] }> = {};
    for (const p of PAGES) results[p.name] = { cold: [], warm: [] };
    // Rounds interleave the pages, so a busy moment of the machine hits all of them alike.
    for (let round = 0; round < ROUNDS + 1; round++) {
      for (const p of PAGES) {
        const context = await signedInContext(browser, base);
        const cold = await load(context, base, p);
        const warm = await load(context, base, p);
        await context.close();
        // The first round warms the server's caches and is not counted.
        if (round === 0) continue;
        results[p.name].cold.push(cold);
        results[p.name].warm.push(warm);
      }
    }
    const lines = [`median of ${ROUNDS} loads, ms from navigation start`, "page            cold usable  cold charts  warm usable  warm charts  requests"];
    const figure: Record<string, { cold: number; warm: number }> = {};
    for (const p of PAGES) {
      const r = results[p.name];
      const m = (s: Sample[], k: keyof Sample) => median(s.map((x) => x[k]));
      figure[p.name] = { cold: m(r.cold, "usable"), warm: m(r.warm, "usable") };
      lines.push(
        `${p.name.padEnd(15)} ${m(r.cold, "usable").toFixed(0).padStart(11)}  ${m(r.cold, "charts").toFixed(0).padStart(11)}  ` +
          `${m(r.warm, "usable").toFixed(0).padStart(11)}  ${m(r.warm, "charts").toFixed(0).padStart(11)}  ${String(m(r.cold, "requests")).padStart(8)}`,
      );
    }
    const others = PAGES.filter((p) => p.name !== "Dashboard");
    const verdict: string[] = [];
    for (const state of ["cold", "warm"] as const) {
      const slowest = Math.max(...others.map((p) => figure[p.name][state]));
      const ratio = figure.Dashboard[state] / slowest;
      verdict.push(`${state}: Dashboard / slowest other page = ${ratio.toFixed(2)} (limit ${LIMIT})`);
    }
    console.log([...lines, ...verdict].join("\n"));
    for (const state of ["cold", "warm"] as const) {
      const slowest = Math.max(...others.map((p) => figure[p.name][state]));
      expect(figure.Dashboard[state] / slowest, `${state} cache`).toBeLessThanOrEqual(LIMIT);
    }
  } finally {
    await stopAll();
    rmSync(parent, { recursive: true, force: true });
  }
});
