// The first-run wizard on F-setup: the token, the live path check, refusals at the card
// they concern, and the switch into the service after a success.
import { instance, outputOf, setupToken, type Instance } from "./support/servers";
import { expect, shootBothThemes, signIn, test } from "./support/test";
import type { Page } from "@playwright/test";

function wizard(name: string): Instance {
  const inst = instance(name);
  test.skip(inst.mode !== "setup", `this build serves no setup wizard (mode ${inst.mode ?? "none"})`);
  return inst;
}

async function throughToken(page: Page, inst: Instance) {
  const token = setupToken(outputOf(inst));
  expect(token, "the console shows the setup token").toBeTruthy();
  await page.goto(`http://127.0.0.1:${inst.port}/setup`);
  await page.getByTestId("setup-token").fill(token!);
  await page.getByTestId("setup-token-submit").click();
  await expect(page.getByTestId("setup-step-account")).toBeVisible();
}

async function account(page: Page, user: string, pw: string) {
  await page.getByTestId("setup-username").fill(user);
  await page.getByTestId("setup-password").fill(pw);
  await page.getByTestId("setup-repeat").fill(pw);
  await page.getByTestId("setup-next").click();
}

async function toReviewAndSubmit(page: Page) {
  for (const step of ["projects", "storage", "signin"]) {
    await expect(page.getByTestId(`setup-step-${step}`)).toBeVisible();
    await page.getByTestId("setup-next").click();
  }
  await page.getByTestId("setup-submit").click();
}

test("the wizard asks for the token, checks paths, sets up and switches into the service", async ({ page }) => {
  const inst = wizard("setup");
  const projectPort = inst.port + 1;
  await page.goto(`http://127.0.0.1:${inst.port}/setup`);
  await expect(page.getByTestId("setup-token-step")).toBeVisible();
  await shootBothThemes(page, "setup-token");
  await page.getByTestId("setup-token").fill("not-the-token");
  await page.getByTestId("setup-token-submit").click();
  await expect(page.getByTestId("setup-token-error")).toBeVisible();

  await throughToken(page, inst);
  await account(page, "root", "pw1");
  const card = page.getByTestId("project-card-1");
  await card.getByTestId("project-name-input").fill("shop");
  await card.getByTestId("project-port").fill(String(projectPort));
  await card.getByTestId("project-path").fill("/nonexistent/ombrix-e2e");
  await expect(card.getByTestId("path-hint")).toContainText("does not exist");
  await card.getByTestId("project-path").fill(String(inst.fixture.project_path));
  await expect(card.getByTestId("path-hint")).toContainText("node detected");
  // A warning, not a refusal: the wizard goes on with this project below.
  await expect(card.getByTestId("path-json-warning")).toContainText("playwright.config.ts has no json reporter");
  await shootBothThemes(page, "setup-projects");

  await toReviewAndSubmit(page);
  const result = page.getByTestId("setup-result-project");
  await expect(result).toHaveCount(1);
  await expect(result).toContainText("shop");
  await expect(result).toContainText(String(projectPort));

  // The page itself waits 30 s for the next server before it offers the links instead.
  try {
    await expect(page.getByTestId("sign-in")).toBeVisible({ timeout: 30_000 });
  } catch (e) {
    // What the server said while it changed over is what tells a slow switch from a failed one.
    throw new Error(`${(e as Error).message}\n--- server output ---\n${outputOf(inst)}`);
  }
  await signIn(page, "root", "pw1");
  await expect(page.getByTestId("page-launcher").or(page.getByTestId("topbar")).first()).toBeVisible();
});

test("the wizard shows a duplicate port at the second card and asks for a project", async ({ page }) => {
  const inst = wizard("setup-refusals");
  const port = inst.port + 1;
  await throughToken(page, inst);
  await account(page, "root", "pw1");
  // The runtime select follows each folder's detection and yields to the user's choice.
  const first = page.getByTestId("project-card-1");
  const runtime = first.getByTestId("project-runtime");
  await expect(runtime).toHaveValue("node");
  await expect(first.getByTestId("project-runtime-note")).toHaveText("The runtime cannot be changed after set-up.");
  await first.getByTestId("project-path").fill(String(inst.fixture.pytest_path));
  await expect(first.getByTestId("path-hint")).toContainText("python detected");
  await expect(runtime).toHaveValue("python");
  await runtime.selectOption("node");
  await first.getByTestId("project-name-input").fill("renamed");
  await expect(runtime).toHaveValue("node");
  await first.getByTestId("project-path").fill(String(inst.fixture.pytest_path) + "/");
  await expect(runtime).toHaveValue("python");

  await page.getByTestId("project-add").click();
  for (const [i, name] of [[1, "one"], [2, "two"]] as const) {
    const card = page.getByTestId(`project-card-${i}`);
    await card.getByTestId("project-name-input").fill(name);
    await card.getByTestId("project-port").fill(String(port));
    await card.getByTestId("project-path").fill(String(inst.fixture.project_path));
  }
  await toReviewAndSubmit(page);
  await expect(page.getByTestId("project-error-2")).toContainText(`Duplicate port: ${port}`);
  await expect(page.getByTestId("project-error-1")).toHaveCount(0);
  await shootBothThemes(page, "setup-refusal");

  await page.getByTestId("project-card-2").getByTestId("project-remove").click();
  await page.getByTestId("project-card-1").getByTestId("project-remove").click();
  await toReviewAndSubmit(page);
  await expect(page.getByTestId("setup-error")).toContainText("At least one project is required.");
});
