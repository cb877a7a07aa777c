// Maintenance and Help on an F-multi instance of their own (a restart stops every
// dashboard of the process).
import type { Page } from "@playwright/test";
import { instance } from "./support/servers";
import { expect, shootBothThemes, signIn, test } from "./support/test";

// Full-page shots from the top, so the sticky header sits where a reader sees it.
async function shoot(page: Page, name: string) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await shootBothThemes(page, name);
}

const alpha = () => `http://127.0.0.1:${instance("maint").ports.alpha}`;

test("Help shows the server's version, and Refresh checks the environment again", async ({ page }) => {
  test.setTimeout(240_000);
  await page.goto(`${alpha()}/help`);
  await signIn(page, "qa", "qa-pw");
  const health = await (await page.request.get(`${alpha()}/api/health`)).json();
  await expect(page.getByTestId("help-version")).toHaveText(health.version);
  const checked = page.getByTestId("environment-checked-at");
  await expect(checked).toBeVisible({ timeout: 120_000 });
  const first = await checked.getAttribute("datetime");
  await shoot(page, "help");
  await page.getByTestId("environment-refresh").click();
  await expect(checked).not.toHaveAttribute("datetime", first!, { timeout: 120_000 });
});

test("maintenance: installing dependencies shows a live log to its end", async ({ page }) => {
  test.setTimeout(180_000);
  await page.goto(`${alpha()}/settings/maintenance`);
  await signIn(page, "adm", "adm-pw");
  await page.getByTestId("install-deps").click();
  const status = page.getByTestId("install-log-status");
  await expect(status).toBeVisible();
  await expect(status).toHaveText(/finished|error/, { timeout: 150_000 });
  await expect(page.getByTestId("install-log-text")).not.toBeEmpty();
  if ((await status.textContent())!.includes("error")) await expect(page.getByTestId("install-log-message")).not.toBeEmpty();
  await shoot(page, "settings-maintenance");
});

test("maintenance: a restart reconnects and the page works again", async ({ page }) => {
  await page.goto(`${alpha()}/settings/maintenance`);
  await signIn(page, "root", "root-pw");
  await page.getByTestId("restart-open").click();
  await page.getByTestId("restart-confirm").click();
  await expect(page.getByTestId("restart-status")).toContainText("reconnecting");
  await expect(page.getByTestId("restart-status")).toHaveText("The server is back.", { timeout: 20_000 });
  await page.getByTestId("settings-nav-users").click();
  await expect(page.getByTestId("users-table-row").first()).toBeVisible({ timeout: 10_000 });
});
