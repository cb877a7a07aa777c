// The tile layout editor over F-runs: an admin hides a tile, everyone then sees the board
// without it, and the save changed no other project setting.
import { runsFixture } from "./support/runs";
import { expect, shootBothThemes, signIn, test } from "./support/test";

test("an admin hides the errors tile for everyone, keeping every other project setting", async ({ page, request }) => {
  const { base } = runsFixture("runs-layout");
  const login = await request.post(`${base}/api/auth/login`, { data: { username: "adm", password: "adm-pw" } });
  expect((await login.json()).success).toBe(true);
  const before = await (await request.get(`${base}/api/admin/project-settings`)).json();
  expect(before.requirement_prefixes).toEqual(["REQ-"]);

  await page.goto(`${base}/dashboard`);
  await signIn(page, "adm", "adm-pw");
  await expect(page.getByTestId("tile-errors")).toBeVisible();
  await page.getByTestId("layout-edit").click();
  await page.getByTestId("layout-visible-errors").uncheck();
  await shootBothThemes(page, "dashboard-layout-editor");
  await page.getByTestId("layout-save").click();
  await expect(page.getByTestId("toast")).toContainText("Project settings saved.");
  await expect(page.getByTestId("layout-editor")).toHaveCount(0);
  await expect(page.getByTestId("tile-errors")).toHaveCount(0);

  await page.context().clearCookies();
  await page.reload();
  await signIn(page, "view", "view-pw");
  await expect(page.getByTestId("tile-stability")).toBeVisible();
  await expect(page.getByTestId("tile-errors")).toHaveCount(0);
  await expect(page.getByTestId("layout-edit")).toHaveCount(0);

  const after = await (await request.get(`${base}/api/admin/project-settings`)).json();
  // A save stores the report lifetime the server reads for an absent one (300 s).
  const { dashboard_layout: layout, ...rest } = after;
  const { dashboard_layout: _old, ...restBefore } = before;
  expect(rest).toEqual({ report_ttl_secs: 300, ...restBefore });
  expect(layout).toContainEqual({ id: "errors", visible: false });
});
