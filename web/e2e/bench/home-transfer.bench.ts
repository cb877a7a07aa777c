// Bytes a browser transfers for the home page of a large project (bench/home_page.sh
// starts the server over a generated history and runs this): one cold load of "/" signed
// in, until the run history shows and the network is quiet. Every response's bytes on the
// wire (head and encoded body, as the browser's network log counts them) are added up,
// printed per request, and compared with LIMIT_BYTES.
import type { CDPSession } from "@playwright/test";
import { expect, test } from "@playwright/test";

const BASE = process.env.OMBRIX_URL ?? "";
const TOKEN = process.env.OMBRIX_TOKEN ?? "";
const LIMIT_BYTES = Number(process.env.LIMIT_BYTES ?? 1_000_000);

test("home page transfer", async ({ page, context }) => {
  expect(BASE, "OMBRIX_URL names the server").not.toBe("");
  await context.addCookies([{ name: "token", value: TOKEN, url: BASE }]);
  const cdp: CDPSession = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  const urls = new Map<string, string>();
  const sizes = new Map<string, number>();
  cdp.on("Network.requestWillBeSent", (e) => urls.set(e.requestId, e.request.url));
  cdp.on("Network.loadingFinished", (e) => sizes.set(e.requestId, e.encodedDataLength));

  await page.goto(`${BASE}/`);
  await expect(page.getByTestId("page-home")).toBeVisible({ timeout: 60_000 });
  await expect(page.getByTestId("history-link").first()).toBeVisible({ timeout: 60_000 });
  await page.waitForLoadState("networkidle");

  const rows = [...sizes].map(([id, bytes]) => ({ url: (urls.get(id) ?? id).replace(BASE, ""), bytes }));
  rows.sort((a, b) => b.bytes - a.bytes);
  const total = rows.reduce((sum, r) => sum + r.bytes, 0);
  for (const r of rows) console.log(`${String(r.bytes).padStart(10)}  ${r.url}`);
  console.log(`${String(total).padStart(10)}  total of ${rows.length} requests (limit ${LIMIT_BYTES})`);
  // The history served must hold every generated run (none archived by a retention pass).
  const runs = (await (await context.request.get(`${BASE}/api/runs`)).json()) as unknown[];
  console.log(`${runs.length} runs in the history`);
  expect(runs.length).toBeGreaterThanOrEqual(Number(process.env.RUNS ?? 0));
  expect(total).toBeLessThanOrEqual(LIMIT_BYTES);
});
