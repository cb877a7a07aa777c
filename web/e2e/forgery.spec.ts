// Request forgery from another port of the same host: a page served on 127.0.0.1 beside the
// dashboard, the launcher and the setup wizard makes the signed-in browser send every
// state-changing route of theirs (no-cors fetches and a text/plain form post, which carry
// the SameSite=Lax session cookie there); every one is refused 403 before it does anything.
// The same requests from the servers' own pages still work.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import type { Page } from "@playwright/test";
import { instance } from "./support/servers";
import { expect, signIn, test } from "./support/test";

const REFUSED = '{"error":"Cross-origin request refused"}';

type Route = [method: string, path: string];

// Every state-changing route of a dashboard, with sample captures.
const DASHBOARD: Route[] = [
  ["PUT", "/api/admin/git/config"], ["POST", "/api/admin/git/test"], ["POST", "/api/admin/git/generate-ssh"],
  ["DELETE", "/api/admin/git/saved-credentials"], ["POST", "/api/admin/git/pull"], ["POST", "/api/run"],
  ["POST", "/api/run/queue/clear"], ["DELETE", "/api/run/queue/clear"], ["DELETE", "/api/run/queue/1"],
  ["POST", "/api/webhook/workflows/smoke/run"], ["POST", "/api/schedules"], ["PUT", "/api/schedules/1"],
  ["DELETE", "/api/schedules/1"], ["POST", "/api/admin/users"], ["PUT", "/api/admin/users/qa"],
  ["DELETE", "/api/admin/users/qa"], ["POST", "/api/admin/workflows"], ["PUT", "/api/admin/workflows/smoke"],
  ["DELETE", "/api/admin/workflows/smoke"], ["POST", "/api/admin/workflows/smoke/webhook"],
  ["DELETE", "/api/admin/workflows/smoke/webhook"], ["POST", "/api/admin/project-settings"], ["POST", "/api/envfiles"],
  ["PUT", "/api/envfiles/x.env"], ["DELETE", "/api/envfiles/x.env"], ["POST", "/api/admin/archive/clean"],
  ["POST", "/api/auth/login"], ["POST", "/api/auth/logout"], ["POST", "/api/auth/change-password"],
  ["PUT", "/api/admin/auth-config"], ["POST", "/api/admin/auth-config/test"], ["POST", "/api/reports/1/activate"],
  ["POST", "/api/reports/1/deactivate"], ["POST", "/api/releases"], ["PUT", "/api/releases/1/runs"],
  ["POST", "/api/releases/1/sign"], ["POST", "/api/releases/1/reject"], ["PUT", "/api/secrets/config"],
  ["POST", "/api/secrets/test"], ["POST", "/api/workflows/smoke/resolve"], ["POST", "/api/admin/restart"],
  ["POST", "/api/admin/reinstall-browsers"], ["POST", "/api/admin/install-dependencies"],
  ["PUT", "/api/admin/notifications/config"], ["POST", "/api/admin/notifications/test"],
  ["POST", "/api/admin/notifications/test-channel"], ["PUT", "/api/admin/grafana/config"],
  ["POST", "/api/admin/grafana/test"], ["PUT", "/api/admin/xray/config"], ["POST", "/api/admin/xray/test"],
  ["POST", "/api/admin/xray/push/1"], ["PUT", "/api/admin/reportportal/config"], ["POST", "/api/admin/reportportal/test"],
];

const LAUNCHER: Route[] = [
  ["POST", "/api/auth/login"], ["POST", "/api/auth/logout"], ["POST", "/api/auth/change-password"],
  ["POST", "/api/launcher/projects"], ["POST", "/api/launcher/projects/clone"], ["PUT", "/api/launcher/projects/clone"],
  ["POST", "/api/launcher/ssh-key"], ["PUT", "/api/launcher/projects/alpha"], ["POST", "/api/launcher/users"],
  ["PUT", "/api/launcher/users/qa"], ["DELETE", "/api/launcher/users/qa"],
];

const SETUP: Route[] = [["POST", "/api/setup"]];

// A page of another origin on 127.0.0.1: another port of the servers' own host.
async function otherPage(): Promise<{ url: string; server: Server }> {
  const server = createServer((_, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!doctype html><title>another site on this host</title><p>nothing here</p>");
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${(server.address() as AddressInfo).port}/`, server };
}

interface Seen {
  method: string;
  path: string;
  status: number;
  body: string;
}

// Sends each route from the page's script as another site's page can: POST as a no-cors
// fetch with a text/plain body (no preflight), the other methods as CORS fetches (the
// browser asks first; refusing them must not depend on that). Answers what reached the
// server and what it answered, as the browser saw it.
async function sendFrom(page: Page, base: string, routes: Route[]): Promise<Seen[]> {
  const seen: Promise<Seen>[] = [];
  const onResponse = (r: import("@playwright/test").Response) => {
    const method = r.request().method();
    if (!r.url().startsWith(base) || method === "OPTIONS") return;
    const path = new URL(r.url()).pathname;
    seen.push(r.text().catch(() => "<unreadable>").then((body) => ({ method, path, status: r.status(), body })));
  };
  page.on("response", onResponse);
  await page.evaluate(
    async ({ base, routes }) => {
      for (const [method, path] of routes) {
        const init: RequestInit =
          method === "POST"
            ? { method, mode: "no-cors", credentials: "include", headers: { "content-type": "text/plain" }, body: "{}" }
            : { method, mode: "cors", credentials: "include", headers: { "content-type": "text/plain" }, body: "{}" };
        await fetch(base + path, init).catch(() => null);
      }
    },
    { base, routes },
  );
  await page.waitForTimeout(300);
  page.off("response", onResponse);
  return Promise.all(seen);
}

function expectAllRefused(seen: Seen[], routes: Route[]): void {
  const posts = routes.filter(([m]) => m === "POST");
  for (const [, path] of posts) {
    const got = seen.find((s) => s.method === "POST" && s.path === path);
    expect(got, `POST ${path} reached the server`).toBeTruthy();
  }
  for (const s of seen) {
    expect(s.status, `${s.method} ${s.path}`).toBe(403);
    if (s.body !== "<unreadable>") expect(s.body, `${s.method} ${s.path}`).toBe(REFUSED);
  }
}

test("another port's page cannot make the signed-in browser change anything; the servers' own pages can", async ({ page }) => {
  const inst = instance("forgery");
  test.skip(inst.mode !== "launcher", `this build starts no launcher (mode ${inst.mode ?? "none"})`);
  const launcher = `http://127.0.0.1:${inst.port}`;
  const dashboard = `http://127.0.0.1:${inst.ports.alpha}`;
  const other = await otherPage();
  try {
    // Signed in on the dashboard: the cookie is the host's, whatever the port.
    await page.goto(`${dashboard}/`);
    await signIn(page, "root", "root-pw");
    await expect(page.getByTestId("sign-in")).toBeHidden();
    const own = await page.evaluate(async () => (await fetch("/api/auth/me")).status);
    expect(own).toBe(200);

    await page.goto(other.url);
    expectAllRefused(await sendFrom(page, dashboard, DASHBOARD), DASHBOARD);
    expectAllRefused(await sendFrom(page, launcher, LAUNCHER), LAUNCHER);

    // The classic form: a text/plain form post that navigates the page.
    await page.setContent(
      `<form method="post" enctype="text/plain" action="${dashboard}/api/run/queue/clear"><input name="x" value="1"></form>`,
    );
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url() === `${dashboard}/api/run/queue/clear`),
      page.evaluate(() => (document.querySelector("form") as HTMLFormElement).submit()),
    ]);
    expect(answer.status()).toBe(403);
    expect(await answer.text()).toBe(REFUSED);

    // A navigation from the other page to the sign-out link signs this browser out but ends
    // no session: a token taken before still works.
    await page.goto(`${dashboard}/`);
    const token = (await page.context().cookies(dashboard)).find((c) => c.name === "token")?.value;
    expect(token).toBeTruthy();
    await page.goto(other.url);
    await page.setContent(`<a href="${dashboard}/api/auth/oidc/logout">sign out</a>`);
    await Promise.all([page.waitForURL(/\/login/), page.click("a")]);
    const still = await fetch(`${dashboard}/api/auth/me`, { headers: { cookie: `token=${token}` } });
    expect(still.status).toBe(200);

    // The dashboard's and the launcher's own pages: the same actions go through.
    await page.goto(`${dashboard}/`);
    await signIn(page, "root", "root-pw");
    await expect(page.getByTestId("sign-in")).toBeHidden();
    const fromDashboard = await page.evaluate(async () => {
      const post = async (path: string) => (await fetch(path, { method: "POST" })).status;
      return {
        clear: await post("/api/run/queue/clear"),
        clean: await post("/api/admin/archive/clean"),
        deactivate: await post("/api/reports/1/deactivate"),
      };
    });
    expect(fromDashboard.clear).toBe(200);
    expect(fromDashboard.clean).not.toBe(403);
    expect(fromDashboard.deactivate).not.toBe(403);
    await page.goto(`${launcher}/`);
    const fromLauncher = await page.evaluate(async () => (await fetch("/api/auth/logout", { method: "POST" })).status);
    expect(fromLauncher).toBe(200);
  } finally {
    other.server.close();
  }
});

test("another port's page cannot submit the setup wizard", async ({ page }) => {
  const inst = instance("setup-forgery");
  test.skip(inst.mode !== "setup", `this build starts no setup wizard (mode ${inst.mode ?? "none"})`);
  const wizard = `http://127.0.0.1:${inst.port}`;
  const other = await otherPage();
  try {
    await page.goto(other.url);
    expectAllRefused(await sendFrom(page, wizard, SETUP), SETUP);
    // From the wizard's own page the request reaches the wizard (which asks for its token).
    await page.goto(`${wizard}/setup`);
    const own = await page.evaluate(async () => {
      const r = await fetch("/api/setup", { method: "POST", headers: { "content-type": "application/json" }, body: "{}" });
      return { status: r.status, body: await r.text() };
    });
    expect(own.body).not.toBe(REFUSED);
  } finally {
    other.server.close();
  }
});
