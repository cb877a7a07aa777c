// The Home pages on F-live (one real project, one run slot): starting and following real
// runs, the queue, schedules, the history and a run's detail with its report, CSV and the
// Xray push. The tests of this file run in order on one instance and share its runs.
import { readFileSync } from "node:fs";
import type { APIRequestContext, Browser, Page } from "@playwright/test";
import type { RunSummary, SavedRun } from "../src/api/types";
import { instance } from "./support/servers";
import { expect, shootBothThemes, signIn, test } from "./support/test";

const base = () => `http://127.0.0.1:${instance("live-home").ports.alpha}`;

async function signedIn(page: Page, user: string, path = "/"): Promise<void> {
  await page.goto(`${base()}${path}`);
  await signIn(page, user, `${user}-pw`);
  await expect(page.getByTestId("topbar")).toBeVisible();
}

async function newSignedIn(browser: Browser, user: string, path = "/"): Promise<Page> {
  const page = await (await browser.newContext()).newPage();
  await signedIn(page, user, path);
  return page;
}

async function apiSignIn(request: APIRequestContext, user: string): Promise<void> {
  const r = await request.post(`${base()}/api/auth/login`, { data: { username: user, password: `${user}-pw` } });
  expect((await r.json()).success).toBe(true);
}

async function start(page: Page, workflow: string, env = "") {
  await page.getByTestId("start-workflow").selectOption({ label: workflow });
  await page.getByTestId("start-env").selectOption(env);
  await page.getByTestId("start-run").click();
}

// Waits until the server has no active run (a run of an earlier test may still be going).
async function waitIdle(request: APIRequestContext): Promise<void> {
  await expect
    .poll(async () => {
      const s = await (await request.get(`${base()}/api/run/status`)).json();
      const q = await (await request.get(`${base()}/api/run/queue`)).json();
      return ["running", "queued"].includes(s.status) || q.length > 0;
    }, { timeout: 60_000 })
    .toBe(false);
}

const newestFailingSmoke = async (request: APIRequestContext): Promise<RunSummary> => {
  const runs = (await (await request.get(`${base()}/api/runs?workflow=smoke`)).json()) as RunSummary[];
  return runs.filter((r) => r.failed === 1).at(-1)!;
};

test("a started Smoke run ticks while running, finishes and opens with its counts", async ({ page }) => {
  await signedIn(page, "qa");
  await page.getByTestId("check-secrets").click();
  await expect(page.getByTestId("check-secrets-result")).toHaveText("This workflow sets no variables.");
  await shootBothThemes(page, "home-console");
  await start(page, "Smoke", "staging");
  await expect(page.getByTestId("start-result")).toContainText("Smoke: started");
  await expect(page.getByTestId("run-state")).toHaveText("running");
  // Every shown elapsed time, as it changes: each step is one second, across the polls too.
  await page.evaluate(() => {
    const seen: number[] = [];
    (window as unknown as { elapsedSeen: number[] }).elapsedSeen = seen;
    const note = () => {
      const n = Number.parseInt(document.querySelector("[data-testid=run-elapsed]")?.textContent ?? "", 10);
      if (!Number.isNaN(n) && seen.at(-1) !== n) seen.push(n);
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const seen = () => page.evaluate(() => (window as unknown as { elapsedSeen: number[] }).elapsedSeen);
  await expect.poll(async () => (await seen()).length, { timeout: 5000 }).toBeGreaterThanOrEqual(2);
  await expect(page.getByTestId("run-state")).toHaveText("finished", { timeout: 90_000 });
  const steps = await seen();
  expect(steps.slice(1).map((n, i) => n - steps[i]), `elapsed shown: ${steps.join(", ")}`).toEqual(steps.slice(1).map(() => 1));
  await expect(page.getByTestId("toast")).toContainText("Run finished.");
  // The start note does not stand beside the result of the run it started.
  await expect(page.getByTestId("start-result")).toHaveCount(0);
  await shootBothThemes(page, "home-finished");

  await page.getByTestId("open-run").click();
  await expect(page).toHaveURL(/\/runs\/\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d/);
  await expect(page.getByTestId("count-passed")).toHaveText("3 passed");
  await expect(page.getByTestId("count-failed")).toHaveText("1 failed");
});

test("a second run waits in the queue, can be cancelled, and a duplicate is refused", async ({ page }) => {
  await signedIn(page, "qa");
  await waitIdle(page.request);
  await start(page, "Slow");
  await expect(page.getByTestId("start-result")).toContainText("Slow: started");
  await start(page, "Smoke");
  await expect(page.getByTestId("start-result")).toContainText("Smoke: queued");
  const rows = page.getByTestId("queue-row");
  await expect(rows.filter({ hasText: "Slow" })).toContainText("running");
  await expect(rows.filter({ hasText: "Smoke" })).toContainText("queued");
  await expect(page.getByTestId("capacity")).toHaveText("1 of 1 slot busy");
  await shootBothThemes(page, "home-queue");

  await rows.filter({ hasText: "Smoke" }).getByTestId("queue-cancel").click();
  await expect(page.getByTestId("queue-message")).toHaveText("Removed.");
  await expect(rows.filter({ hasText: "Smoke" })).toHaveCount(0);

  await start(page, "Slow");
  await expect(page.getByTestId("start-error")).toContainText("This workflow+config+project+env is currently running.");
  await shootBothThemes(page, "home-refused");
});

test("a viewer sees the status, queue and history but cannot start, cancel or clear", async ({ browser, request }) => {
  await apiSignIn(request, "qa");
  await request.post(`${base()}/api/run`, { data: { workflow: "slow" } });
  const queued = await (await request.post(`${base()}/api/run`, { data: { workflow: "smoke" } })).json();
  expect(queued.status).toBe("queued");

  const page = await newSignedIn(browser, "view");
  await expect(page.getByTestId("status-card")).toBeVisible();
  await expect(page.getByTestId("run-state")).toHaveText("running");
  await expect(page.getByTestId("queue-row").filter({ hasText: "Smoke" })).toContainText("queued");
  await expect(page.getByTestId("history").getByTestId("runs-row").first()).toBeVisible();
  await expect(page.getByTestId("start-form")).toHaveCount(0);
  await expect(page.getByTestId("queue-cancel")).toHaveCount(0);
  await expect(page.getByTestId("queue-clear")).toHaveCount(0);
  await expect(page.getByTestId("schedule-form")).toHaveCount(0);
  await shootBothThemes(page, "home-viewer");

  const entries = (await (await request.get(`${base()}/api/run/queue`)).json()) as { id: string; status: string }[];
  for (const e of entries.filter((x) => x.status === "queued")) await request.delete(`${base()}/api/run/queue/${e.id}`);
});

test("schedules are created, refused with the server's text, disabled across a reload and deleted", async ({ page }) => {
  await signedIn(page, "qa");
  const form = page.getByTestId("schedule-form");
  await form.getByTestId("schedule-mode").selectOption("daily");
  await form.getByTestId("schedule-workflow").selectOption({ label: "Smoke" });
  // A time input holds only times of day; without one nothing is sent.
  await expect(form.getByTestId("schedule-time")).toHaveAttribute("type", "time");
  await form.getByTestId("schedule-time").fill("");
  await form.getByTestId("schedule-add").click();
  await expect(page.getByTestId("schedule-message")).toContainText("Pick a time of day from 00:00 to 23:59.");
  await shootBothThemes(page, "home-schedule-refused");

  await form.getByTestId("schedule-time").fill("09:30");
  await form.getByTestId("schedule-add").click();
  await expect(page.getByTestId("schedule-message")).toHaveText("Schedule created.");
  const row = page.getByTestId("schedules-row").filter({ hasText: "09:30" });
  await expect(row).toHaveCount(1);
  await expect(row).toContainText("daily");
  await expect(row).toContainText("Smoke");
  await expect(row.getByTestId("schedule-enabled")).toBeChecked();

  await row.getByTestId("schedule-enabled").click();
  await expect(row.getByTestId("schedule-enabled")).not.toBeChecked();
  await page.reload();
  await expect(page.getByTestId("schedules-row").filter({ hasText: "09:30" }).getByTestId("schedule-enabled")).not.toBeChecked();

  await page.getByTestId("schedules-row").filter({ hasText: "09:30" }).getByTestId("schedule-delete").click();
  await page.getByTestId("schedule-confirm-delete").click();
  await expect(page.getByTestId("schedule-message")).toHaveText("Deleted.");
  await expect(page.getByTestId("schedules-row")).toHaveCount(0);
});

test("the history filter lives in the URL and the keyboard opens a run", async ({ page }) => {
  await signedIn(page, "qa", "/runs");
  await page.getByTestId("filter-workflow").selectOption({ label: "Smoke" });
  await expect(page).toHaveURL(/[?&]workflow=smoke/);
  const rows = page.getByTestId("runs-row");
  await expect.poll(() => rows.count()).toBeGreaterThanOrEqual(2);
  const shown = await rows.count();
  await page.reload();
  await expect(page.getByTestId("filter-workflow")).toHaveValue("smoke");
  await expect(rows).toHaveCount(shown);
  for (let i = 0; i < shown; i++) await expect(rows.nth(i)).toContainText("Smoke");
  await shootBothThemes(page, "runs-history");

  const runs = (await (await page.request.get(`${base()}/api/runs?workflow=smoke`)).json()) as RunSummary[];
  const second = [...runs].reverse()[1];
  await rows.first().focus();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await expect(page).toHaveURL(`${base()}/runs/${second.id}`);
  await expect(page.getByTestId("run-id")).toContainText(second.id);
});

test("a run's detail lists step tests with full errors, opens, downloads and closes its report", async ({ page, context }) => {
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await signedIn(page, "qa");
  const run = await newestFailingSmoke(page.request);
  await page.goto(`${base()}/runs/${run.id}`);
  await page.getByTestId("step-1-toggle").click();
  const tests = page.getByTestId("step-1-tests").getByTestId("step-test");
  await expect(tests).toHaveCount(4);
  const failing = tests.filter({ hasText: "checks the total" });
  const error = failing.getByTestId("test-error");
  await expect(error).toContainText("the cart total is wrong\nexpected the discount to apply");
  await expect(error).toContainText("Received: 7");
  await error.getByRole("button", { name: "Copy error text" }).click();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  const served = (await (await page.request.get(`${base()}/api/reports/${run.id}/steps/1/tests`)).json()) as { title: string; errors: string[] }[];
  expect(copied).toBe(served.find((t) => t.title.startsWith("checks the total"))!.errors[0]);
  expect(copied.split("\n").length).toBeGreaterThan(3);

  const reportUrl = /\/api\/reports\/[^/]+\/files\/.*index\.html$/;
  const answered = context.waitForEvent("response", (r) => reportUrl.test(r.url()));
  const popup = context.waitForEvent("page");
  await page.getByTestId("open-report").click();
  const tab = await popup;
  const response = await answered;
  expect(response.status()).toBe(200);
  await expect(tab).toHaveURL(reportUrl);
  const opened = tab.url();
  await tab.close();
  await expect(page.getByTestId("report-active")).toContainText("left");
  await shootBothThemes(page, "run-detail");

  const download = page.waitForEvent("download");
  await page.getByTestId("download-csv").click();
  const file = await download;
  expect(file.suggestedFilename()).toBe(`${run.id}_results.csv`);
  const bytes = readFileSync((await file.path())!);
  expect([...bytes.subarray(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
  expect(bytes.subarray(3, 10).toString("utf8")).toBe("Run ID,");

  await page.getByTestId("close-report").click();
  await expect(page.getByTestId("report-message")).toHaveText("Deactivated.");
  const status = await page.evaluate(async (u) => (await fetch(u)).status, opened);
  expect(status).toBe(403);
});

test("a workflow run's header says what ran: each step's config and project, and the code version", async ({ page }) => {
  await signedIn(page, "qa");
  const run = await newestFailingSmoke(page.request);
  const stored = (await (await page.request.get(`${base()}/api/runs/${run.id}`)).json()) as SavedRun;
  // The project is a git clone: its short commit when clean, the content digest otherwise.
  expect(stored.project_version).toMatch(/^([0-9a-f]{7,40}|c-[0-9a-f]{16})$/);
  await page.goto(`${base()}/runs/${run.id}`);
  const header = page.getByTestId("run-header");
  await expect(header.getByTestId("run-fact-code-version")).toContainText(`Code version${stored.project_version}`);
  await expect(header.getByTestId("run-step-summary-item")).toHaveText(["Step 1 · config playwright.config.js · project api"]);
});

test("only an admin sees the Xray push, and it answers with the server's refusal", async ({ page, browser }) => {
  await signedIn(page, "qa");
  const run = await newestFailingSmoke(page.request);
  await page.goto(`${base()}/runs/${run.id}`);
  await expect(page.getByTestId("run-actions")).toBeVisible();
  await expect(page.getByTestId("xray-push")).toHaveCount(0);

  const admin = await newSignedIn(browser, "adm", `/runs/${run.id}`);
  await admin.getByTestId("xray-push").click();
  await expect(admin.getByTestId("xray-result")).toContainText("Configure and enable Xray first.");
});

test("a run joins a release draft of its env from its detail page", async ({ page }) => {
  await signedIn(page, "qa");
  const run = await newestFailingSmoke(page.request);
  const made = await page.request.post(`${base()}/api/releases`, { data: { name: "Sprint 12", env: run.env ?? "" } });
  const release = ((await made.json()) as { release: { id: string } }).release;
  await page.goto(`${base()}/runs/${run.id}`);
  await expect(page.getByTestId("draft-pick")).toHaveValue(release.id);
  await page.getByTestId("draft-add").click();
  await expect(page.getByTestId("draft-result")).toHaveText("Added to Sprint 12.");
  await expect(page.getByTestId("draft-add")).toHaveText("In this draft");
  const stored = (await (await page.request.get(`${base()}/api/releases/${release.id}`)).json()) as { release: { runIds: string[] } };
  expect(stored.release.runIds).toEqual([run.id]);
});
