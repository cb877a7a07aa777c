// The browser tests' own helpers: signing in through the form and a screenshot of the
// page in both themes (looked at by a person; see README).
import AxeBuilder from "@axe-core/playwright";
import { expect, type Page } from "@playwright/test";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export { expect, test } from "@playwright/test";

const HERE = path.dirname(fileURLToPath(import.meta.url));

export const SCREENSHOT_DIR = process.env.OMBRIX_SCREENSHOT_DIR ?? path.resolve(HERE, "..", "..", "e2e-screenshots");

export async function signIn(page: Page, username: string, password: string): Promise<void> {
  await page.getByTestId("sign-in-username").fill(username);
  await page.getByTestId("sign-in-password").fill(password);
  await page.getByTestId("sign-in-submit").click();
}

// Saves <name>-dark.png and <name>-light.png. The theme follows the system preference
// while nothing is stored, so the stored choice is set aside and the preference switched.
export async function shootBothThemes(page: Page, name: string): Promise<void> {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const stored = await page.evaluate(() => {
    const s = localStorage.getItem("ombrix-theme");
    localStorage.removeItem("ombrix-theme");
    return s;
  });
  for (const theme of ["dark", "light"] as const) {
    await page.emulateMedia({ colorScheme: theme });
    await expect(page.locator("html")).toHaveAttribute("data-theme", theme);
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}-${theme}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: null });
  await page.evaluate((s) => {
    if (s) localStorage.setItem("ombrix-theme", s);
  }, stored);
}

// axe-core's serious and critical findings on the page as it is, one line each.
export async function seriousViolations(page: Page): Promise<string[]> {
  const result = await new AxeBuilder({ page }).analyze();
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}
