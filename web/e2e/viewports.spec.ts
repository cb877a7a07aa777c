// Every page at a phone, a tablet and a desktop width: nothing wider than the viewport,
// one h1, no serious accessibility finding, the navigation folded into a menu below 900 px,
// and a screenshot of each in both themes (<page>-<width>-<theme>.png).
import type { Page } from "@playwright/test";
import { instance } from "./support/servers";
import { runsFixture } from "./support/runs";
import { expect, seriousViolations, shootBothThemes, signIn, test } from "./support/test";

const WIDTHS = [390, 768, 1440];

// The checks only read (the theme is the browser's own), and there are many of them: they
// are shared out among the workers instead of running one after the other in one.
test.describe.configure({ mode: "parallel" });

// name -> path on the seeded project; the superAdmin sees every settings section. The
// project's environment report lists browsers under long install paths.
const PAGES: [string, (fx: ReturnType<typeof runsFixture>["fx"]) => string][] = [
  ["home", () => "/"],
  ["history", () => "/runs"],
  ["run-detail", (fx) => `/runs/${encodeURIComponent(fx.smoke_runs[fx.smoke_runs.length - 1])}`],
  ["dashboard", () => "/dashboard"],
  ["compare", (fx) => `/compare?a=${encodeURIComponent(fx.smoke_runs[0])}&b=${encodeURIComponent(fx.smoke_runs[fx.smoke_runs.length - 1])}`],
  ["tests", () => "/tests"],
  ["tests-flaky", () => "/tests/flaky"],
  ["requirements", () => "/requirements"],
  ["releases", () => "/releases"],
  ["help", () => "/help"],
  ["not-found", () => "/no-such-page"],
  ...["users", "workflows", "project", "envfiles", "secrets", "git", "xray", "reportportal", "notifications", "metrics", "signin", "maintenance"].map(
    (s) => [`settings-${s}`, () => `/settings/${s}`] as [string, () => string],
  ),
];

async function settle(page: Page) {
  await page.waitForLoadState("networkidle");
  await expect(page.locator(".spinner")).toHaveCount(0);
}

// Pages whose width depends on the environment report wait for its browser list.
const SHOWS_BROWSERS = new Set(["help", "settings-maintenance"]);

async function checkWidths(page: Page, name: string, open: () => Promise<void>) {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: width < 800 ? 844 : 900 });
    await open();
    await settle(page);
    if (SHOWS_BROWSERS.has(name)) await expect(page.getByTestId("env-browser")).toHaveCount(2, { timeout: 30_000 });
    await expect(page.locator("h1"), `${name} at ${width} px`).toHaveCount(1);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    expect(wide, `${name} at ${width} px`).toBeLessThanOrEqual(width);
    expect(await seriousViolations(page), `${name} at ${width} px`).toEqual([]);
    await page.mouse.move(0, 0);
    await shootBothThemes(page, `${name}-${width}`);
  }
}

for (const [name, path] of PAGES) {
  test(`${name} fits 390, 768 and 1440 px without serious accessibility findings`, async ({ page }) => {
    const { base, fx } = runsFixture("runs-mixed");
    await page.goto(`${base}/login`);
    await signIn(page, "root", "root-pw");
    await expect(page.getByTestId("topbar")).toBeVisible();
    await checkWidths(page, name, () => page.goto(`${base}${path(fx)}`).then(() => undefined));
  });
}

test("the launcher and the first wizard step fit every width", async ({ page }) => {
  const multi = instance("multi");
  if (multi.mode === "launcher") {
    await page.goto(`http://127.0.0.1:${multi.port}/`);
    await signIn(page, "root", "root-pw");
    await expect(page.getByTestId("project-card").first()).toBeVisible();
    await checkWidths(page, "launcher", () => page.reload().then(() => undefined));
    await checkWidths(page, "launcher-users", () => page.goto(`http://127.0.0.1:${multi.port}/?view=users`).then(() => undefined));
  }
  const setup = instance("setup-refusals");
  await checkWidths(page, "setup", () => page.goto(`http://127.0.0.1:${setup.port}/`).then(() => undefined));
});

test("below 900 px the navigation folds into a menu that closes after a choice", async ({ page }) => {
  const { base } = runsFixture("runs-mixed");
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${base}/`);
  await signIn(page, "qa", "qa-pw");
  const menu = page.getByTestId("nav-menu");
  await expect(menu).toHaveAttribute("aria-expanded", "false");
  await expect(page.getByTestId("sidenav")).toBeHidden();
  await menu.click();
  await expect(page.getByTestId("sidenav")).toBeVisible();
  await expect(page.getByTestId("theme-toggle")).toBeVisible();
  await shootBothThemes(page, "nav-menu-390");
  await page.getByTestId("sidenav").getByRole("link", { name: "Tests" }).click();
  await expect(page).toHaveURL(`${base}/tests`);
  await expect(page.getByTestId("sidenav")).toBeHidden();
  await page.setViewportSize({ width: 1440, height: 900 });
  await expect(menu).toBeHidden();
  await expect(page.getByTestId("sidenav")).toBeVisible();
});

// On a phone each table keeps the column that names its row and the result, in view
// without scrolling its frame; File, Project and secondary figures are the first to go.
const PHONE_TABLES: { name: string; path: (fx: ReturnType<typeof runsFixture>["fx"], release: string) => string; table: string; kept: string[]; gone: string[] }[] = [
  { name: "history", path: () => "/runs", table: "runs", kept: ["Time", "Workflow", "Results"], gone: ["Env", "Duration"] },
  { name: "home's recent runs", path: () => "/", table: "runs", kept: ["Time", "Workflow", "Results"], gone: ["Env", "Duration"] },
  { name: "tests", path: () => "/tests", table: "catalog", kept: ["Test", "Pass rate"], gone: ["File", "Project", "Tags", "Last"] },
  { name: "flaky", path: () => "/tests/flaky", table: "flaky", kept: ["Test", "Flake rate"], gone: ["File", "Project"] },
  {
    name: "compare's newly failed",
    path: (fx) => `/compare?a=${encodeURIComponent(fx.smoke_runs[0])}&b=${encodeURIComponent(fx.smoke_runs[fx.smoke_runs.length - 1])}`,
    table: "diff-newly-failed-table", kept: ["Test", "Status", "Error"], gone: ["File", "Project"],
  },
  { name: "release runs", path: (_, id) => `/releases/${encodeURIComponent(id)}`, table: "release-run", kept: ["Run", "Failed"], gone: ["Passed", "When", "Code version"] },
  { name: "release tests", path: (_, id) => `/releases/${encodeURIComponent(id)}`, table: "release-test", kept: ["Test", "Status"], gone: ["File", "Project"] },
  { name: "settings users", path: () => "/settings/users", table: "users-table", kept: ["User"], gone: ["Projects", "Sign-in"] },
];

test("on a phone every table keeps its name column and its result in view", async ({ page }) => {
  const { base, fx } = runsFixture("runs-mixed");
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${base}/login`);
  await signIn(page, "root", "root-pw");
  await expect(page.getByTestId("topbar")).toBeVisible();
  // Drafted as the page would (a same-origin request carrying the session cookie).
  const made = await page.evaluate(async () => {
    const res = await fetch("/api/releases", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ name: "Phone check", env: "", workflowIds: ["smoke"] }),
    });
    return res.json();
  });
  expect(made, JSON.stringify(made)).toHaveProperty("release.id");
  const release = (made as { release: { id: string } }).release.id;
  for (const t of PHONE_TABLES) {
    await page.goto(`${base}${t.path(fx, release)}`);
    const frame = page.getByTestId(t.table);
    await expect(frame.locator("tbody tr").first(), t.name).toBeVisible();
    const box = (await frame.boundingBox())!;
    const header = (text: string) => frame.locator("thead th").filter({ hasText: new RegExp(`^${text}( [▲▼])?$`) });
    for (const text of t.kept) {
      await expect(header(text), `${t.name}: ${text}`).toBeVisible();
      const cell = (await header(text).boundingBox())!;
      expect(cell.x + cell.width, `${t.name}: ${text} ends inside the frame`).toBeLessThanOrEqual(box.x + box.width + 1);
    }
    for (const text of t.gone) await expect(header(text), `${t.name}: ${text}`).toBeHidden();
    if (t.table === "users-table") {
      const edit = (await frame.getByRole("button", { name: /^Edit / }).first().boundingBox())!;
      expect(edit.x + edit.width, "settings users: Edit in view").toBeLessThanOrEqual(box.x + box.width + 1);
    }
  }
});
