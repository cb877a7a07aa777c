// The launcher of F-multi: sign-in, cards with Open links and online state, project
// creation and its refusals, the users view in the URL, and an accessibility check.
import { freePort, instance, type Instance } from "./support/servers";
import { expect, seriousViolations, shootBothThemes, signIn, test } from "./support/test";

function launcher(): Instance {
  const inst = instance("multi");
  test.skip(inst.mode !== "launcher", `this build starts no launcher (mode ${inst.mode ?? "none"})`);
  return inst;
}

test("the launcher signs in, lists the projects with their links and creates one", async ({ page }) => {
  const inst = launcher();
  const base = `http://127.0.0.1:${inst.port}`;
  await page.goto(`${base}/`);
  await signIn(page, "root", "wrong");
  await expect(page.getByTestId("sign-in-error")).toContainText("Invalid credentials.");
  await signIn(page, "root", "root-pw");

  const cards = page.getByTestId("project-card");
  await expect(cards).toHaveCount(2);
  for (const [name, port] of Object.entries(inst.ports)) {
    await expect(page.locator(`[data-testid=project-card][data-name=${name}]`).getByTestId("project-open"))
      .toHaveAttribute("href", `http://127.0.0.1:${port}/`);
  }
  // A project's server may take a while to answer its first probe on a loaded machine.
  await expect(page.locator("[data-testid=project-card][data-state=online]")).toHaveCount(2, { timeout: 30_000 });
  await shootBothThemes(page, "launcher-projects");

  await page.getByTestId("new-project").click();
  const dialog = page.getByTestId("create-dialog");
  await dialog.getByTestId("np-name").fill("gamma");
  await dialog.getByTestId("np-path").fill(String(inst.fixture.spare_path));
  await dialog.getByTestId("np-port").fill(String(inst.port));
  await dialog.getByTestId("np-submit").click();
  await expect(dialog.getByTestId("np-error")).toContainText("Port is already in use by the launcher or another project.");
  await shootBothThemes(page, "launcher-create-refused");

  await dialog.getByTestId("np-port").fill(String(await freePort()));
  await dialog.getByTestId("np-submit").click();
  await expect(dialog).toBeHidden();
  const gamma = page.locator("[data-testid=project-card][data-name=gamma]");
  await expect(gamma).toBeVisible();
  await expect(gamma).toHaveAttribute("data-state", "online", { timeout: 30_000 });
});

test("the users view lives in the URL and survives a reload; the SSH key view shows its state", async ({ page }) => {
  const inst = launcher();
  await page.goto(`http://127.0.0.1:${inst.port}/?view=users`);
  await signIn(page, "root", "root-pw");
  await expect(page.getByTestId("launcher-users")).toBeVisible();
  await expect(page.getByTestId("users-table-row")).toHaveCount(6);
  await page.reload();
  await expect(page.getByTestId("launcher-users")).toBeVisible();
  await expect(page).toHaveURL(/\?view=users$/);
  await shootBothThemes(page, "launcher-users");
  await page.getByTestId("view-sshkey").click();
  await expect(page.getByTestId("ssh-none").or(page.getByTestId("ssh-configured"))).toBeVisible();
  await shootBothThemes(page, "launcher-sshkey");
});

test("the launcher's sign-in view and project view have no serious accessibility violations", async ({ page }) => {
  const inst = launcher();
  await page.goto(`http://127.0.0.1:${inst.port}/`);
  await expect(page.getByTestId("sign-in")).toBeVisible();
  expect(await seriousViolations(page)).toEqual([]);
  await signIn(page, "root", "root-pw");
  await expect(page.getByTestId("project-card").first()).toBeVisible();
  expect(await seriousViolations(page)).toEqual([]);
});
