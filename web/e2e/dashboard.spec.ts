// Sessions on a project dashboard of F-multi: the return path after sign-in, the
// no-access refusal, the SSO failure message, the password change, the theme and an
// accessibility check of the sign-in view.
import AxeBuilder from "@axe-core/playwright";
import { instance } from "./support/servers";
import { expect, shootBothThemes, signIn, test } from "./support/test";

const alphaOf = (name: string) => `http://127.0.0.1:${instance(name).ports.alpha}`;

test("an unauthenticated visit signs in and returns to the asked page", async ({ page }) => {
  const alpha = alphaOf("multi-auth");
  await page.goto(`${alpha}/runs/x`);
  await expect(page.getByTestId("sign-in")).toBeVisible();
  await expect(page).toHaveURL(`${alpha}/login?next=%2Fruns%2Fx`);
  await signIn(page, "qa", "qa-pw");
  await expect(page.getByTestId("topbar")).toBeVisible();
  await expect(page).toHaveURL(`${alpha}/runs/x`);
});

test("an account without this project is told so, and a failed SSO sign-in is explained", async ({ page }) => {
  const alpha = alphaOf("multi-auth");
  await page.goto(`${alpha}/`);
  await signIn(page, "view", "view-pw");
  await expect(page.getByText("No access to this project.")).toBeVisible();
  await shootBothThemes(page, "no-access");

  await page.goto(`${alpha}/login?error=sso`);
  await expect(page.getByTestId("sso-error")).toBeVisible();
  await expect(page.getByTestId("sign-in-username")).toBeVisible();
  await expect(page.getByTestId("sso-button")).toHaveCount(0);
  await shootBothThemes(page, "sign-in-sso-error");
});

test("a password change checks the current password and keeps this session", async ({ page }) => {
  const alpha = alphaOf("multi-auth");
  await page.goto(`${alpha}/`);
  await signIn(page, "lead2", "lead2-pw");
  await page.getByTestId("user-menu").click();
  await page.getByTestId("menu-change-password").click();
  const dialog = page.getByTestId("change-password");
  await dialog.getByTestId("cp-current").fill("not-it");
  await dialog.getByTestId("cp-new").fill("lead2-new");
  await dialog.getByTestId("cp-repeat").fill("lead2-new");
  await dialog.getByTestId("cp-submit").click();
  await expect(dialog.getByTestId("cp-error")).toContainText("Wrong current password.");
  await shootBothThemes(page, "change-password-refused");

  await dialog.getByTestId("cp-current").fill("lead2-pw");
  await dialog.getByTestId("cp-submit").click();
  await expect(page.getByTestId("toast")).toContainText("Password changed.");
  await expect(dialog).toBeHidden();
  await page.reload();
  await expect(page.getByTestId("topbar")).toBeVisible();

  await page.getByTestId("user-menu").click();
  await page.getByTestId("menu-sign-out").click();
  await expect(page.getByTestId("sign-in")).toBeVisible();
  await signIn(page, "lead2", "lead2-pw");
  await expect(page.getByTestId("sign-in-error")).toContainText("Invalid credentials.");
  await signIn(page, "lead2", "lead2-new");
  await expect(page.getByTestId("topbar")).toBeVisible();
});

test("the theme choice survives a reload and dark mode draws the on-dark header image", async ({ page }) => {
  const alpha = alphaOf("multi");
  await page.goto(`${alpha}/`);
  await signIn(page, "root", "root-pw");
  const toggle = page.getByTestId("theme-toggle");
  const brand = page.getByTestId("topbar").getByTestId("brand-image");
  await expect(page.getByTestId("topbar")).toBeVisible();
  const first = (await page.locator("html").getAttribute("data-theme"))!;
  const other = first === "dark" ? "light" : "dark";
  await toggle.click();
  await expect(page.locator("html")).toHaveAttribute("data-theme", other);
  await page.reload();
  await expect(page.locator("html")).toHaveAttribute("data-theme", other);
  if (other !== "dark") await toggle.click();
  await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
  await expect(brand).toHaveAttribute("src", /on-dark/);
  await page.reload();
  await expect(brand).toHaveAttribute("src", /on-dark/);
  await toggle.click();
  await expect(brand).toHaveAttribute("src", /on-light/);
});

test("the dashboard sign-in view has no serious accessibility violations", async ({ page }) => {
  await page.goto(`${alphaOf("multi")}/login`);
  await expect(page.getByTestId("sign-in")).toBeVisible();
  const result = await new AxeBuilder({ page }).analyze();
  const serious = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id);
  expect(serious).toEqual([]);
});
