// Pages that survive a server that is away: moving to a page whose code was not loaded
// yet shows the reconnect banner and a retry instead of a blank page, and the page loads
// by itself once the server answers again.
import { runsFixture } from "./support/runs";
import { expect, shootBothThemes, signIn, test } from "./support/test";

test("a page whose code cannot load shows the reconnect banner and recovers when the server is back", async ({ page }) => {
  const { base } = runsFixture("runs-mixed");
  await page.goto(`${base}/`);
  await signIn(page, "qa", "qa-pw");
  await expect(page.getByTestId("history")).toBeVisible();

  await page.route(`${base}/**`, (route) => route.abort("connectionrefused"));
  await page.getByTestId("sidenav").getByRole("link", { name: "Help" }).click();
  await expect(page.getByTestId("route-error")).toBeVisible({ timeout: 20_000 });
  // The cause in words, not the bundler's note on the file it could not fetch.
  await expect(page.getByTestId("route-error").locator(".error-box__text")).toHaveText(
    "This page could not load because the server does not answer.",
  );
  await expect(page.getByTestId("server-down")).toBeVisible();
  await expect(page.getByTestId("route-error").getByRole("button", { name: "Retry" })).toBeVisible();
  await expect(page.getByTestId("topbar")).toBeVisible();
  await shootBothThemes(page, "route-offline");

  await page.unroute(`${base}/**`);
  await expect(page.getByTestId("page-help")).toBeVisible({ timeout: 15_000 });
  await expect(page.getByTestId("server-down")).toHaveCount(0);
  await expect(page.getByTestId("route-error")).toHaveCount(0);
});
