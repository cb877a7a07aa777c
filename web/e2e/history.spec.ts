// A history of 10,000 runs (F-history): the run table holds a screenful of rows under a
// header that stays in view, search and the keyboard reach any run, and the run pickers of
// Compare and of the New release dialog search the runs instead of listing them all.
import { instance } from "./support/servers";
import { pickRun } from "./support/runs";
import { expect, shootBothThemes, signIn, test } from "./support/test";

interface HistoryFixture {
  run_ids: string[]; // oldest first
}

function history(): { base: string; ids: string[] } {
  const inst = instance("history");
  return { base: `http://127.0.0.1:${inst.ports.alpha}`, ids: (inst.fixture as unknown as HistoryFixture).run_ids };
}

const href = (id: string) => `/runs/${encodeURIComponent(id)}`;

test("the run table of 10,000 runs puts a screenful in the page, keeps its header in view and reaches the oldest run", async ({ page }) => {
  // The server's first listing reads every stored run; on a busy machine that takes a while.
  test.setTimeout(240_000);
  const { base, ids } = history();
  await page.goto(`${base}/runs`);
  await signIn(page, "qa", "qa-pw");
  const frame = page.getByTestId("runs");
  const rows = page.getByTestId("runs-row");
  await expect(page.locator(`[data-testid="history-link"][href="${href(ids[ids.length - 1])}"]`)).toBeVisible({ timeout: 150_000 });
  await expect(frame.locator("table")).toHaveAttribute("aria-rowcount", String(ids.length + 1));
  expect(await rows.count()).toBeLessThan(150);

  // Scrolled to the end: the oldest run is drawn, and the header still stands over it.
  await frame.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  const oldest = page.locator(`[data-testid="history-link"][href="${href(ids[0])}"]`);
  await expect(oldest).toBeVisible();
  await expect(frame.locator("thead th").first()).toBeInViewport();
  const head = await frame.locator("thead th").first().boundingBox();
  const box = await frame.boundingBox();
  expect(Math.abs((head?.y ?? -1) - (box?.y ?? 0))).toBeLessThan(3);
  expect(await rows.count()).toBeLessThan(150);
  await shootBothThemes(page, "history-10000-end");

  // The arrow keys walk past the rows first drawn.
  await frame.evaluate((el) => el.scrollTo(0, 0));
  await expect(rows.first()).toHaveAttribute("aria-rowindex", "2");
  await rows.first().focus();
  for (let i = 0; i < 60; i++) await page.keyboard.press("ArrowDown");
  const focused = page.locator("[data-testid=runs-row]:focus");
  await expect(focused).toHaveAttribute("aria-rowindex", "62");
  await expect(focused).toBeInViewport();

  // Search keeps the matches only, and clearing it brings the whole list back.
  const search = page.getByTestId("filter-q");
  await search.fill(ids[0]);
  await expect(rows).toHaveCount(1);
  await expect(rows.getByTestId("history-link")).toHaveAttribute("href", href(ids[0]));
  await search.fill("");
  await expect(frame.locator("table")).toHaveAttribute("aria-rowcount", String(ids.length + 1));
  await expect(page.locator(`[data-testid="history-link"][href="${href(ids[ids.length - 1])}"]`)).toBeVisible();
});

test("the Compare pickers and the New release dialog's extra runs search 10,000 runs", async ({ page }) => {
  test.setTimeout(240_000);
  const { base, ids } = history();
  await page.goto(`${base}/compare`);
  await signIn(page, "lead", "lead-pw");
  await expect(page.getByTestId("pick-a")).toBeVisible({ timeout: 150_000 });
  await page.getByTestId("pick-a").click();
  const options = page.getByTestId("pick-a-option");
  await expect(options.first()).toHaveAttribute("data-value", ids[ids.length - 1]);
  expect(await options.count()).toBeLessThanOrEqual(50);
  await expect(page.getByTestId("pick-a-more")).toBeVisible();
  await pickRun(page, "pick-a", ids[0]);
  await expect(page).toHaveURL(new RegExp(`a=${ids[0]}`));
  await expect(page.getByTestId("pick-a")).toHaveValue(new RegExp(ids[0]));
  // b offers the other runs of a's workflow only (every third run), and finds one by id.
  await pickRun(page, "pick-b", ids[3]);
  await expect(page).toHaveURL(new RegExp(`b=${ids[3]}`));
  await page.getByTestId("pick-b-clear").click();
  await page.getByTestId("pick-b").fill(ids[1]);
  await expect(page.getByTestId("pick-b-option")).toHaveCount(0);
  await page.getByTestId("pick-b").press("Escape");
  await shootBothThemes(page, "compare-10000");

  await page.goto(`${base}/releases`);
  await page.getByTestId("new-release-open").click();
  const dialog = page.getByTestId("new-release");
  await dialog.getByTestId("release-name").fill("R-extra");
  const extra = dialog.getByTestId("release-runs");
  await extra.fill(ids[5]);
  await dialog.locator(`[data-testid="release-runs-option"][data-value="${ids[5]}"]`).click();
  await extra.fill(ids[8]);
  await extra.press("Enter");
  await expect(dialog.getByTestId("release-runs-picked").locator("li")).toHaveCount(2);
  await dialog.getByTestId("release-create").click();
  await expect(page).toHaveURL(/\/releases\/[^/]+$/);
  await expect(page.getByTestId("release-run-count")).toHaveText("2");
});
