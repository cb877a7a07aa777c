// The analytics pages over F-runs' seeded history (read only): dashboard tiles, run
// comparisons, the last green run, the test catalog and history, the flaky list and
// requirement coverage.
import { offeredRuns, pickRun, runsFixture } from "./support/runs";
import { expect, shootBothThemes, signIn, test } from "./support/test";

const seeded = () => runsFixture("runs");

test("the dashboard shows 30 days of stability over every seeded run and the newly failing test", async ({ page }) => {
  const { base, fx } = seeded();
  await page.goto(`${base}/dashboard`);
  await signIn(page, "qa", "qa-pw");
  const stability = page.getByTestId("tile-stability");
  await expect(stability.getByTestId("stability-point")).toHaveCount(30);
  await expect(stability.getByTestId("stability-total")).toHaveText(String(fx.runs.length));
  const failing = page.getByTestId("tile-failing-now").getByTestId("failing-row");
  await expect(failing).toHaveCount(1);
  await expect(failing).toContainText(fx.failing_title);
  await expect(failing.getByTestId("badge-new")).toHaveText("new");
  await expect(page.getByTestId("tile-flaky").getByTestId("flaky-row").first()).toContainText(fx.flaky_title);
  await page.mouse.move(0, 0);
  await shootBothThemes(page, "dashboard");
});

test("with all workflows, failing now joins the newest run of each workflow", async ({ page }) => {
  const { base, fx } = runsFixture("runs-mixed");
  const newestSmoke = fx.smoke_runs[fx.smoke_runs.length - 1];
  await page.goto(`${base}/dashboard`);
  await signIn(page, "qa", "qa-pw");
  await expect(page.getByTestId("kpi-failing")).toContainText("1");
  const tile = page.getByTestId("tile-failing-now");
  await expect(tile.getByTestId("failing-row")).toHaveCount(1);
  await expect(tile.getByTestId("failing-row")).toContainText(fx.failing_title);
  await expect(tile.getByTestId("failing-summary")).toContainText(newestSmoke);
  // One workflow alone: its newest run is green.
  await page.getByTestId("filter-workflow").selectOption("regression");
  await expect(tile.getByTestId("failing-none")).toBeVisible();
  await expect(page.getByTestId("kpi-failing")).toContainText("0");
});

test("Compare's failing now and the Dashboard's agree: the newest run of each workflow", async ({ page }) => {
  // The newest run of all is a green Regression run; Smoke's newest still fails.
  const { base, fx } = runsFixture("runs-mixed");
  const newestSmoke = fx.smoke_runs[fx.smoke_runs.length - 1];
  await page.goto(`${base}/compare/failing`);
  await signIn(page, "qa", "qa-pw");
  const summary = page.getByTestId("failing-summary");
  await expect(summary).toContainText("1 failing in the newest run of each workflow");
  await expect(summary).toContainText(newestSmoke);
  await expect(page.getByTestId("failing-table-row")).toHaveCount(1);
  await expect(page.getByTestId("failing-table-row")).toContainText(fx.failing_title);
  await page.goto(`${base}/dashboard`);
  await expect(page.getByTestId("kpi-failing")).toContainText("1");
  // One workflow whose newest run is green: both say nothing fails.
  await page.goto(`${base}/compare/failing?workflow=regression`);
  await expect(page.getByTestId("failing-table")).toContainText("Nothing fails in the newest run.");
  await page.goto(`${base}/dashboard?workflow=regression`);
  await expect(page.getByTestId("kpi-failing")).toContainText("0");
});

test("a run has one outcome word in the history and in the Dashboard's recent runs", async ({ page }) => {
  // Two Smoke runs hold a flaky test and no failure: flaky in both places, never "passed".
  const { base, fx } = seeded();
  const words = async (rows: ReturnType<typeof page.getByTestId>) =>
    Object.fromEntries(
      await rows.evaluateAll((els) =>
        els.map((el) => [decodeURIComponent(el.querySelector("a")?.getAttribute("href") ?? ""), el.querySelector('[data-testid="run-outcome"]')?.textContent?.replace(/^\W+/, "")]),
      ),
    );
  await page.goto(`${base}/runs`);
  await signIn(page, "qa", "qa-pw");
  await expect(page.getByTestId("runs-row")).toHaveCount(fx.runs.length);
  const history = await words(page.getByTestId("runs-row"));
  expect(Object.values(history).filter((w) => w === "flaky")).toHaveLength(2);
  await page.goto(`${base}/dashboard`);
  await expect(page.getByTestId("recent-run")).toHaveCount(fx.runs.length);
  expect(await words(page.getByTestId("recent-run"))).toEqual(history);
});

test("a history row is a real link, and the run detail leads to its first failure", async ({ page }) => {
  const { base, fx } = seeded();
  const newest = fx.smoke_runs[fx.smoke_runs.length - 1];
  await page.goto(`${base}/runs`);
  await signIn(page, "qa", "qa-pw");
  await expect(page.getByTestId("history-link")).toHaveCount(fx.runs.length);
  await expect(page.locator(`[data-testid="history-link"][href="/runs/${encodeURIComponent(newest)}"]`)).toHaveCount(1);
  // The header charts and the date filter, kept in the address.
  await expect(page.getByTestId("history-charts")).toBeVisible();
  await shootBothThemes(page, "history-charts");
  await page.getByTestId("filter-days").selectOption("1");
  await expect(page).toHaveURL(/days=1/);
  await expect.poll(() => page.getByTestId("runs-row").count()).toBeLessThan(fx.runs.length);
  await expect(page.getByTestId("runs-row").first()).toBeVisible();
  await page.getByTestId("filter-days").selectOption("");
  await expect(page.getByTestId("runs-row")).toHaveCount(fx.runs.length);
  await page.locator(`[data-testid="history-link"][href="/runs/${encodeURIComponent(newest)}"]`).click();
  await expect(page).toHaveURL(`${base}/runs/${newest}`);

  const header = page.getByTestId("run-header");
  await expect(header).toContainText("playwright.config.ts");
  await expect(header).toContainText("chromium");
  await page.getByTestId("first-failure").click();
  const tests = page.getByTestId("step-1-tests").getByTestId("step-test");
  await expect(tests.first()).toContainText(fx.failing_title);
  await expect(tests.first()).toBeFocused();
  const all = await tests.count();
  expect(all).toBeGreaterThan(1);
  await page.getByTestId("failed-only").check();
  await expect(tests).toHaveCount(1);
  await shootBothThemes(page, "run-detail-failures");
});

test("the history's From and To dates keep the runs of those local days, in the address", async ({ page }) => {
  const { base, fx } = seeded();
  await page.goto(`${base}/runs`);
  await signIn(page, "qa", "qa-pw");
  await expect(page.getByTestId("runs-row")).toHaveCount(fx.runs.length);
  // Run ids are UTC start times; the page filters by the browser's own days.
  const localDay = (id: string) =>
    page.evaluate((id) => {
      const [d, t] = id.split("_");
      const at = new Date(`${d}T${t.replaceAll("-", ":")}Z`);
      return `${at.getFullYear()}-${String(at.getMonth() + 1).padStart(2, "0")}-${String(at.getDate()).padStart(2, "0")}`;
    }, id);
  const days = await Promise.all(fx.runs.map((r) => localDay(r.id)));
  const from = await localDay(fx.smoke_runs[1]);
  const to = await localDay(fx.smoke_runs[3]);
  const kept = fx.runs.filter((_, i) => days[i] >= from && days[i] <= to).map((r) => `/runs/${encodeURIComponent(r.id)}`);
  expect(kept.length).toBeGreaterThan(1);
  expect(kept.length).toBeLessThan(fx.runs.length);
  const shown = () => page.getByTestId("history-link").evaluateAll((as) => as.map((a) => a.getAttribute("href")).sort());
  await page.getByTestId("filter-from").fill(from);
  await page.getByTestId("filter-to").fill(to);
  await expect(page).toHaveURL(new RegExp(`from=${from}&to=${to}`));
  await expect.poll(shown).toEqual(kept.sort());
  await page.reload();
  await expect(page.getByTestId("filter-from")).toHaveValue(from);
  await expect.poll(shown).toEqual(kept.sort());
  // One day only: From and To the same day.
  await page.goto(`${base}/runs?from=${to}&to=${to}`);
  await expect.poll(shown).toEqual(fx.runs.filter((_, i) => days[i] === to).map((r) => `/runs/${encodeURIComponent(r.id)}`).sort());
});

test("a diff of the oldest and newest Smoke runs lists the newly failed test and survives a reload", async ({ page }) => {
  const { base, fx } = seeded();
  const oldest = fx.smoke_runs[0];
  const newest = fx.smoke_runs[fx.smoke_runs.length - 1];
  await page.goto(`${base}/compare`);
  await signIn(page, "qa", "qa-pw");
  await expect(page.getByTestId("diff-prompt")).toBeVisible();
  await pickRun(page, "pick-a", oldest);
  await pickRun(page, "pick-b", newest);
  const check = async () => {
    const rows = page.getByTestId("diff-newly-failed").getByTestId("diff-newly-failed-table-row");
    await expect(rows).toHaveCount(1);
    await expect(rows).toContainText(fx.failing_title);
  };
  await check();
  expect(new URL(page.url()).searchParams.get("a")).toBe(oldest);
  expect(new URL(page.url()).searchParams.get("b")).toBe(newest);
  await page.reload();
  await check();
  await page.mouse.move(0, 0);
  await shootBothThemes(page, "compare-diff");

  // Run b is offered among the other runs of a's workflow only.
  const offered = await offeredRuns(page, "pick-b");
  expect(offered.sort()).toEqual(fx.smoke_runs.filter((id) => id !== oldest).sort());
  // A run of another workflow picked as a clears run b.
  await pickRun(page, "pick-a", fx.other_run);
  await expect(page.getByTestId("diff-prompt")).toBeVisible();
  expect(new URL(page.url()).searchParams.get("b")).toBeNull();
  // An address naming runs of two workflows still shows the server's refusal.
  await page.goto(`${base}/compare?a=${encodeURIComponent(oldest)}&b=${encodeURIComponent(fx.other_run)}`);
  await expect(page.getByTestId("diff-error")).toContainText("Cross-run comparison is only allowed for runs of the same workflow.");
  await page.mouse.move(0, 0);
  await shootBothThemes(page, "compare-refused");
});

test("the baseline names the last green run, and says when there is none", async ({ page }) => {
  const { base, fx } = seeded();
  const smoke = fx.smoke_runs;
  const newest = smoke[smoke.length - 1];
  await page.goto(`${base}/runs/${newest}`);
  await signIn(page, "qa", "qa-pw");
  await page.getByTestId("compare-baseline").click();
  await expect(page).toHaveURL(`${base}/compare/baseline?ref=${newest}`);
  await expect(page.getByTestId("baseline-id")).toHaveText(smoke[smoke.length - 2]);
  await expect(page.getByTestId("diff-newly-failed")).toContainText(fx.failing_title);
  await page.mouse.move(0, 0);
  await shootBothThemes(page, "compare-baseline");
  await page.goto(`${base}/compare/baseline?ref=${smoke[0]}`);
  await expect(page.getByTestId("baseline-message")).toHaveText("No green run found before this one.");
  await expect(page.getByTestId("baseline-rule")).toContainText("the same workflow (Smoke) without failed tests");
  await expect(page.getByTestId("baseline-rule")).toContainText("first stored run of that workflow");

  const views: [string, string][] = [
    ["stability", "stability-table"],
    ["errors", "error-group"],
    ["failing", "failing-table"],
  ];
  for (const [view, shown] of views) {
    await page.goto(`${base}/compare/${view}`);
    await expect(page.getByTestId(`compare-tab-${view}`)).toHaveClass(/tabs__tab--on/);
    await expect(page.getByTestId(shown).first()).toBeVisible();
    await page.mouse.move(0, 0);
  await shootBothThemes(page, `compare-${view}`);
  }
});

test("the duration chart's median and p90 labels stand apart and its ticks read apart", async ({ page }) => {
  const { base } = seeded();
  await page.goto(`${base}/runs`);
  await signIn(page, "qa", "qa-pw");
  const chart = page.getByTestId("duration-trend");
  const label = (text: string) => chart.locator("svg text", { hasText: new RegExp(`^${text}$`) }).boundingBox();
  await expect(chart.locator("svg text", { hasText: /^p90$/ })).toBeVisible();
  const [median, p90] = [await label("median"), await label("p90")];
  expect(median && p90).toBeTruthy();
  const apart = median!.y >= p90!.y + p90!.height || p90!.y >= median!.y + median!.height ||
    median!.x >= p90!.x + p90!.width || p90!.x >= median!.x + median!.width;
  expect(apart, `median ${JSON.stringify(median)}, p90 ${JSON.stringify(p90)}`).toBe(true);
  const ticks = await chart.locator(".recharts-yAxis .recharts-cartesian-axis-tick-value").allTextContents();
  expect(new Set(ticks).size, ticks.join(" | ")).toBe(ticks.length);
});

test("a tag reads the same in a run's detail and in the catalog, one chip each, never broken inside", async ({ page }) => {
  const { base, fx } = seeded();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${base}/runs/${encodeURIComponent(fx.smoke_runs[fx.smoke_runs.length - 1])}`);
  await signIn(page, "qa", "qa-pw");
  await page.getByTestId("first-failure").click();
  const failing = page.getByTestId("step-test").filter({ hasText: fx.failing_title });
  await expect(failing.getByTestId("step-test-tag")).toHaveText(["@REQ-1"]);
  const unbroken = async () => {
    for (const chip of await page.locator(".tag-chip:visible").all()) {
      const lines = await chip.evaluate((e) => {
        const range = document.createRange();
        range.selectNodeContents(e);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      });
      expect(lines, (await chip.textContent()) ?? "").toBe(1);
    }
  };
  await unbroken();
  // The catalog shows its tags column from 900 px up.
  await page.setViewportSize({ width: 1000, height: 800 });
  await page.goto(`${base}/tests`);
  const row = page.getByTestId("catalog-row").filter({ hasText: fx.failing_title });
  await expect(row.getByTestId("catalog-tag")).toHaveText(["@REQ-1"]);
  await unbroken();
});

test("the catalog's sort lives in the URL and survives a reload", async ({ page }) => {
  const { base } = seeded();
  await page.goto(`${base}/tests`);
  await signIn(page, "qa", "qa-pw");
  const passRate = page.getByTestId("catalog").locator("thead th").filter({ hasText: "Pass rate" });
  await passRate.getByRole("button").click();
  await passRate.getByRole("button").click();
  await expect(page).toHaveURL(/[?&]sort=passRate&dir=desc/);
  const order = await page.getByTestId("catalog-row").allTextContents();
  await page.reload();
  await expect(passRate).toHaveAttribute("aria-sort", "descending");
  await expect(page.getByTestId("catalog-row")).toHaveText(order);
});

test("the catalog finds the seeded test, opens its history, and the flaky tab ranks the flaky test first", async ({ page }) => {
  const { base, fx } = seeded();
  await page.goto(`${base}/tests`);
  await signIn(page, "qa", "qa-pw");
  await expect(page.getByTestId("catalog-row")).toHaveCount(5);
  // At 1440 px the catalog fits its card, tags as chips.
  await page.setViewportSize({ width: 1440, height: 900 });
  expect(await page.getByTestId("catalog").evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);
  await expect(page.getByTestId("catalog-tag").first()).toBeVisible();
  await page.getByTestId("filter-q").fill(fx.failing_title);
  await expect(page.getByTestId("catalog-row")).toHaveCount(1);
  await page.getByTestId("catalog-row").click();
  await expect(page).toHaveURL(/[?&]key=/);
  const detail = page.getByTestId("test-detail");
  await expect(detail.getByTestId("history-cell")).toHaveCount(fx.runs.length);
  await expect(detail.getByTestId("latest-error")).toContainText("Expected: 200");
  await page.reload();
  await expect(page.getByTestId("test-detail").getByTestId("history-cell")).toHaveCount(fx.runs.length);
  await page.mouse.move(0, 0);
  await shootBothThemes(page, "tests-detail");

  await page.getByTestId("tests-tab-flaky").click();
  await expect(page.getByTestId("flaky-row").first()).toContainText(fx.flaky_title);
  await page.mouse.move(0, 0);
  await shootBothThemes(page, "tests-flaky");
});

test("requirements show REQ-1 not met and REQ-2 met, and a test opens its history", async ({ page }) => {
  const { base, fx } = seeded();
  await page.goto(`${base}/requirements`);
  await signIn(page, "qa", "qa-pw");
  await expect(page.getByTestId("requirement-status-REQ-1")).toHaveText(/not met/);
  await expect(page.getByTestId("requirement-status-REQ-2")).toHaveText(/^\W*met$/);
  await page.mouse.move(0, 0);
  await shootBothThemes(page, "requirements");
  await page.getByTestId("requirement-REQ-1").getByTestId("requirement-test-link").first().click();
  await expect(page).toHaveURL(/\/tests\?key=/);
  await expect(page.getByTestId("test-detail")).toContainText(fx.failing_title);
});

test("a viewer's home does not tell them to start a run", async ({ page }) => {
  const { base } = seeded();
  await page.goto(`${base}/`);
  await signIn(page, "view", "view-pw");
  await expect(page.getByTestId("status-idle")).toHaveText("No run since the server started. An executor or an admin can start one.");
  await expect(page.getByTestId("start-form")).toHaveCount(0);
});
