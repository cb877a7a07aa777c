// The release flow over F-runs: drafting from the latest Smoke run, the sign refusals in
// the order the server checks them, signing, verifying, the pack and the frozen report;
// and what a viewer and the Reject dialog allow.
import type { APIRequestContext, Page } from "@playwright/test";
import { runsFixture } from "./support/runs";
import { expect, shootBothThemes, signIn, test } from "./support/test";

const seeded = () => runsFixture("runs-releases");

async function signInAgain(page: Page, url: string, user: string, password: string) {
  await page.context().clearCookies();
  await page.goto(url);
  await signIn(page, user, password);
}

async function apiSignIn(request: APIRequestContext, base: string, username: string, password: string) {
  const res = await request.post(`${base}/api/auth/login`, { data: { username, password } });
  expect((await res.json()).success).toBe(true);
}

test("a draft of the latest Smoke run is signed by another approver, verified and downloaded", async ({ page }) => {
  const { base } = seeded();
  await page.goto(`${base}/releases`);
  await signIn(page, "lead", "lead-pw");
  await expect(page.getByTestId("releases-empty")).toBeVisible();
  await shootBothThemes(page, "releases-empty");
  await page.getByTestId("new-release-open").click();
  const dialog = page.getByTestId("new-release");
  await dialog.getByTestId("release-name").fill("R1");
  await expect(dialog.getByTestId("release-env")).toHaveValue("");
  await expect(dialog.getByTestId("release-env").locator("option:checked")).toHaveText("(default)");
  await dialog.getByTestId("release-workflow-Smoke").check();
  await shootBothThemes(page, "release-new");
  await dialog.getByTestId("release-create").click();

  await expect(page).toHaveURL(/\/releases\/[^/]+$/);
  const releaseUrl = page.url();
  const id = decodeURIComponent(releaseUrl.split("/").pop()!);
  await expect(page.getByTestId("release-run-count")).toHaveText("1");
  // The totals chart's legend names the bars in the order they are drawn (its table's columns).
  const totals = page.getByTestId("release-totals");
  await expect(totals.locator(".recharts-legend-item-text")).toHaveText(["passed", "failed", "flaky", "skipped", "unknown"]);
  await expect(totals.locator("thead th")).toHaveText(["bucket", "passed", "failed", "flaky", "skipped", "unknown"]);
  await expect(page.getByTestId("release-browsers")).not.toContainText("[");
  // The creation event's details in words: the run list as items, the default env named.
  const created = page.getByTestId("audit-details").first();
  await expect(created).not.toContainText("{");
  await expect(created).not.toContainText("[");
  await expect(created).toContainText("env: (default)");
  await expect(page.getByTestId("release-requirement-status-REQ-1")).toHaveText(/not met/);
  await expect(page.getByTestId("sign-open")).toBeDisabled();
  await expect(page.getByTestId("sign-blocker")).toHaveText("You drafted or changed this release; another approver must sign it.");
  await shootBothThemes(page, "release-draft");

  await signInAgain(page, releaseUrl, "lead2", "lead2-pw");
  await page.getByTestId("sign-open").click();
  const sign = page.getByTestId("sign-dialog");
  await expect(sign.getByTestId("sign-meaning")).toHaveValue("Approved for release");
  await sign.getByTestId("sign-password").fill("lead2-pw");
  await sign.getByTestId("sign-submit").click();
  await expect(sign.getByTestId("sign-error")).toContainText("A requirement is not met; signing anyway needs a comment that justifies it.");
  await sign.getByTestId("sign-comment").fill("The card payment fix ships in the next patch.");
  await sign.getByTestId("sign-password").fill("not-the-password");
  await sign.getByTestId("sign-submit").click();
  await expect(sign.getByTestId("sign-error")).toContainText("The password is not correct.");
  await shootBothThemes(page, "release-sign-refused");
  await sign.getByTestId("sign-password").fill("lead2-pw");
  await sign.getByTestId("sign-submit").click();
  await expect(page.getByTestId("release-status")).toHaveText(/signed/);
  await expect(sign).toBeHidden();

  await page.getByTestId("verify-run").click();
  const checks = page.getByTestId("verify-check");
  await expect(checks).toHaveCount(3);
  for (const check of await checks.all()) await expect(check).toHaveAttribute("data-ok", "true");
  await shootBothThemes(page, "release-signed");

  const [download] = await Promise.all([page.waitForEvent("download"), page.getByTestId("pack-download").click()]);
  expect(download.suggestedFilename()).toBe(`${id}-evidence-pack.zip`);

  const [popup] = await Promise.all([page.waitForEvent("popup"), page.getByTestId("report-open").click()]);
  await popup.waitForLoadState();
  expect(popup.url()).toBe(`${base}/api/releases/${encodeURIComponent(id)}/report.html`);
  await expect(popup.locator("body")).toContainText("R1");
  const report = await page.request.get(popup.url());
  expect(report.status()).toBe(200);
  expect(await report.text()).toContain("R1");
});

test("a viewer sees the releases without New release, and Reject needs a comment", async ({ page, request }) => {
  const { base } = seeded();
  await apiSignIn(request, base, "lead", "lead-pw");
  const created = await request.post(`${base}/api/releases`, { data: { name: "R2", env: "", workflowIds: ["smoke"] } });
  const id = (await created.json()).release.id as string;

  await page.goto(`${base}/releases`);
  await signIn(page, "view", "view-pw");
  await expect(page.getByTestId("releases-row").filter({ hasText: "R2" })).toBeVisible();
  await expect(page.getByTestId("new-release-open")).toHaveCount(0);
  await page.getByTestId("audit-verify").click();
  await expect(page.getByTestId("audit-ok")).toContainText("intact");
  await shootBothThemes(page, "releases-viewer");

  await signInAgain(page, `${base}/releases/${encodeURIComponent(id)}`, "lead2", "lead2-pw");
  await page.getByTestId("reject-open").click();
  const reject = page.getByTestId("reject-dialog");
  await reject.getByTestId("reject-password").fill("lead2-pw");
  await expect(reject.getByTestId("reject-comment-hint")).toHaveText("A rejection needs a comment.");
  await expect(reject.getByTestId("reject-submit")).toBeDisabled();
  await reject.getByTestId("reject-comment").fill("   ");
  await expect(reject.getByTestId("reject-submit")).toBeDisabled();
  await shootBothThemes(page, "release-reject");
  await reject.getByTestId("reject-comment").fill("Checkout fails.");
  await reject.getByTestId("reject-submit").click();
  await expect(page.getByTestId("release-status")).toHaveText(/rejected/);
});
