// What the F-runs fixture seeded (see build_fixtures.py f_runs), and its dashboard's URL.
import type { Page } from "@playwright/test";
import { instance } from "./servers";

export interface RunsFixture {
  users: Record<string, string>;
  runs: { id: string; workflow: string; failed: number }[];
  smoke_runs: string[]; // oldest first
  other_run: string; // a run of another workflow
  failing_title: string;
  flaky_title: string;
  failure_text: string;
}

export function runsFixture(name: string): { base: string; fx: RunsFixture } {
  const inst = instance(name);
  return { base: `http://127.0.0.1:${inst.ports.alpha}`, fx: inst.fixture as unknown as RunsFixture };
}

// Picks run `id` in the run picker `testId` (RunPicker): types the id and clicks its match.
export async function pickRun(page: Page, testId: string, id: string): Promise<void> {
  await page.getByTestId(testId).fill(id);
  await page.locator(`[data-testid="${testId}-option"][data-value="${id}"]`).click();
}

// The run ids a run picker offers for an empty search (up to the list's first matches).
export async function offeredRuns(page: Page, testId: string): Promise<string[]> {
  await page.getByTestId(testId).click();
  await page.getByTestId(testId).fill("");
  const ids = await page.getByTestId(`${testId}-option`).evaluateAll((os) => os.map((o) => o.getAttribute("data-value") ?? ""));
  await page.getByTestId(testId).press("Escape");
  return ids;
}
