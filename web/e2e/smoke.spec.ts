// The frame on a project dashboard of F-multi: sign-in, header and navigation.
import { instance } from "./support/servers";
import { expect, shootBothThemes, signIn, test } from "./support/test";

test("a project dashboard signs in and shows its frame", async ({ page }) => {
  const multi = instance("multi");
  const alpha = multi.ports.alpha;
  await page.goto(`http://127.0.0.1:${alpha}/`);
  await expect(page.getByTestId("sign-in")).toBeVisible();
  await shootBothThemes(page, "sign-in");
  await signIn(page, "root", "root-pw");
  await expect(page.getByTestId("project-name")).toHaveText("alpha");
  await expect(page.getByTestId("launcher-link")).toHaveAttribute("href", `http://127.0.0.1:${multi.port}/`);
  await expect(page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Settings" })).toBeVisible();
  await shootBothThemes(page, "dashboard-frame");
});
