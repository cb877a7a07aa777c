// The Settings area against F-live (a live Playwright project whose folder is a git clone,
// workflows Smoke and Slow, one stored Smoke run): users, workflows, project settings, env
// files, notifications, metrics, sign-in settings and git.
import { spawn, type ChildProcess } from "node:child_process";
import { createInterface } from "node:readline";
import path from "node:path";
import type { Page } from "@playwright/test";
import { E2E_DIR, freePort, instance } from "./support/servers";
import { expect, shootBothThemes, signIn, test } from "./support/test";

// Full-page shots from the top, so the sticky header sits where a reader sees it.
async function shoot(page: Page, name: string) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await shootBothThemes(page, name);
}

const live = () => instance("live-settings");
const alpha = () => `http://127.0.0.1:${live().ports.alpha}`;

async function open(page: Page, section: string, user: string, password = `${user}-pw`) {
  await page.goto(`${alpha()}/settings/${section}`);
  await signIn(page, user, password);
  await expect(page.getByTestId(`settings-${section}`)).toBeVisible();
}

// A child process that prints its port on the first line.
async function startPrinter(cmd: string, args: string[]): Promise<{ port: number; proc: ChildProcess }> {
  const proc = spawn(cmd, args, { stdio: ["ignore", "pipe", "inherit"] });
  const first = await new Promise<string>((resolve, reject) => {
    const lines = createInterface({ input: proc.stdout! });
    lines.once("line", resolve);
    proc.once("exit", (code) => reject(new Error(`${cmd} exited with ${code}`)));
  });
  return { port: Number(first), proc };
}

test("users: create with a grant, and the server's refusals shown as they come", async ({ page }) => {
  await open(page, "users", "adm");
  await page.getByTestId("user-new").click();
  const dialog = page.getByTestId("user-dialog");
  await dialog.getByTestId("ud-name").fill("bob");
  await dialog.getByTestId("ud-pass").fill("bob-pw");
  await dialog.getByTestId("ud-role").selectOption("executor");
  await dialog.getByTestId("ud-workflows-smoke").check();
  await dialog.getByTestId("ud-submit").click();
  await expect(dialog).toBeHidden();
  const bob = page.getByTestId("users-table-row").filter({ hasText: "bob" });
  await expect(bob).toContainText("Smoke");
  await shoot(page, "settings-users");

  await page.getByTestId("user-new").click();
  await dialog.getByTestId("ud-name").fill("carol");
  await dialog.getByTestId("ud-pass").fill("carol-pw");
  await dialog.getByTestId("ud-approver").check();
  await dialog.getByTestId("ud-submit").click();
  await expect(dialog.getByTestId("ud-error")).toContainText("Only a superAdmin can grant or revoke approver.");
  await shoot(page, "settings-user-refused");
  await page.keyboard.press("Escape");

  await page.getByTestId("user-delete-adm").click();
  await page.getByTestId("user-delete-confirm").click();
  await expect(page.getByTestId("user-delete-error")).toContainText("Cannot delete yourself.");
  await page.keyboard.press("Escape");

  await page.context().clearCookies();
  await open(page, "users", "root");
  await page.getByTestId("user-edit-root").click();
  await dialog.getByTestId("ud-role").selectOption("admin");
  await dialog.getByTestId("ud-submit").click();
  await expect(dialog.getByTestId("ud-error")).toContainText("At least one superAdmin must keep a local password (break-glass). Change blocked.");
});

test("workflows: a secret stays masked and kept, a webhook token is shown once, a used workflow is disabled", async ({ page }) => {
  await open(page, "workflows", "adm");
  await page.getByTestId("wf-new").click();
  const dialog = page.getByTestId("workflow-dialog");
  await dialog.getByTestId("wf-name").fill("Nightly");
  // A config without a json reporter is warned about, one with it is not.
  await dialog.getByTestId("wf-step-0-config").fill("playwright.list.config.js");
  await expect(dialog.getByTestId("wf-step-0-json-warning")).toContainText("playwright.list.config.js has no json reporter");
  await dialog.getByTestId("wf-step-0-config").fill("playwright.config.js");
  await expect(dialog.getByTestId("wf-step-0-json-warning")).toHaveCount(0);
  await dialog.getByTestId("wf-step-0-project").fill("api");
  await dialog.getByTestId("wf-step-0-grep").fill("@smoke");
  await dialog.getByTestId("wf-add-step").click();
  await dialog.getByTestId("wf-step-1-project").fill("api");
  await dialog.getByTestId("wf-step-1-grep").fill("@slow");
  await dialog.getByTestId("wf-var-add").click();
  await dialog.getByTestId("wf-var-0-key").fill("API_TOKEN");
  await dialog.getByTestId("wf-var-0-kind").selectOption("secret");
  await dialog.getByTestId("wf-var-0-value").fill("s3cret-value");
  await dialog.getByTestId("wf-submit").click();
  await expect(dialog).toBeHidden();
  await expect(page.getByTestId("wf-state-Nightly")).toHaveText("enabled");

  await page.getByTestId("wf-edit-Nightly").click();
  await expect(dialog.getByTestId("wf-var-0-value")).toHaveValue("••••••");
  await shoot(page, "settings-workflow-edit");
  await dialog.getByTestId("wf-submit").click();
  await expect(dialog).toBeHidden();
  await page.getByTestId("wf-dry-Nightly").click();
  const variable = page.getByTestId("dry-run").getByTestId("dry-run-var-API_TOKEN").first();
  await expect(variable.getByTestId("dry-run-kind")).toHaveText("secret");
  await expect(variable.getByTestId("dry-run-result")).toHaveText("✓ ok");

  await page.getByTestId("wf-token-Nightly").click();
  const token = page.getByTestId("webhook-token");
  await expect(token).toHaveText(/^trvh_[0-9a-f]{64}$/);
  expect((await token.textContent())!.length).toBe(69);
  await shoot(page, "settings-webhook-token");
  await page.keyboard.press("Escape");
  await expect(page.getByTestId("token-dialog")).toHaveCount(0);
  await expect(page.getByTestId("wf-token-Nightly")).toBeFocused();
  await page.reload();
  await expect(page.getByTestId("wf-webhook-Nightly")).toHaveText("token set");
  await expect(page.getByTestId("webhook-token")).toHaveCount(0);
  await expect(page.getByText(/trvh_[0-9a-f]{8}/)).toHaveCount(0);

  await page.getByTestId("wf-delete-Smoke").click();
  await page.getByTestId("wf-confirm-ok").click();
  await expect(page.getByTestId("wf-outcome")).toHaveText("Has 1 runs; disabled instead of deleted.");
  await expect(page.getByTestId("wf-state-Smoke")).toHaveText("disabled");
  await shoot(page, "settings-workflows");
});

test("project settings: a whole-object save keeps every other field; a refused pre-script is shown at the field", async ({ page }) => {
  await open(page, "project", "adm");
  const before = await (await page.request.get(`${alpha()}/api/admin/project-settings`)).json();
  await page.getByTestId("ps-retention").fill("7");
  await page.getByTestId("project-form-save").click();
  await expect(page.getByTestId("project-form-saved")).toHaveText("Project settings saved.");
  await page.reload();
  await expect(page.getByTestId("ps-retention")).toHaveValue("7");
  const after = await (await page.request.get(`${alpha()}/api/admin/project-settings`)).json();
  // A key the file lacked comes back as the fallback it stood for.
  expect(after).toEqual({ report_ttl_secs: 300, ...before, retention_days: 7 });
  await shoot(page, "settings-project");

  await page.getByTestId("ps-command").fill("npx no-such-tool");
  await page.getByTestId("project-form-save").click();
  const refusal = await page.request.post(`${alpha()}/api/admin/project-settings`, { data: { ...after, pre_script: "npx no-such-tool" } });
  const { message } = await refusal.json();
  expect(message).toBeTruthy();
  await expect(page.getByTestId("ps-error")).toHaveText(message);
  await shoot(page, "settings-project-refused");
});

test("project settings: a second requirement prefix is typed as it comes and split on save", async ({ page }) => {
  await open(page, "project", "adm");
  const field = page.getByTestId("ps-req");
  await field.fill("");
  await field.pressSequentially("REQ-, SPEC-");
  await expect(field).toHaveValue("REQ-, SPEC-");
  await page.getByTestId("project-form-save").click();
  await expect(page.getByTestId("project-form-saved")).toHaveText("Project settings saved.");
  const after = await (await page.request.get(`${alpha()}/api/admin/project-settings`)).json();
  expect(after.requirement_prefixes).toEqual(["REQ-", "SPEC-"]);
  await page.reload();
  await expect(field).toHaveValue("REQ-, SPEC-");
});

test("a changed settings form asks before the side navigation or the back button leaves it", async ({ page }) => {
  await open(page, "users", "adm");
  await page.getByTestId("settings-nav-project").click();
  await expect(page.getByTestId("settings-project")).toBeVisible();
  await page.getByTestId("ps-retention").fill("11");
  const asked: string[] = [];
  let answer = false;
  page.on("dialog", (d) => {
    asked.push(d.message());
    void (answer ? d.accept() : d.dismiss());
  });
  await page.getByTestId("sidenav").getByRole("link", { name: "Help" }).click();
  await expect.poll(() => asked.length).toBe(1);
  await expect(page).toHaveURL(`${alpha()}/settings/project`);
  await expect(page.getByTestId("ps-retention")).toHaveValue("11");

  // The browser's own back button (history.back(), as it does within the app).
  await page.evaluate(() => history.back());
  await expect.poll(() => asked.length).toBe(2);
  await expect(page).toHaveURL(`${alpha()}/settings/project`);
  await expect(page.getByTestId("ps-retention")).toHaveValue("11");
  expect(asked).toEqual(["Leave this page? Unsaved changes are lost.", "Leave this page? Unsaved changes are lost."]);

  answer = true;
  await page.evaluate(() => history.back());
  await expect(page.getByTestId("settings-users")).toBeVisible();
  expect(asked).toHaveLength(3);
});

test("env files: a new file saves; the default .env is a superAdmin's", async ({ page }) => {
  await open(page, "envfiles", "adm");
  await page.getByTestId("env-new").click();
  await page.getByTestId("env-name").fill("qa1");
  await page.getByTestId("env-create-submit").click();
  await expect(page.getByTestId("env-item-qa1")).toBeVisible();
  await page.getByTestId("env-content").fill("BASE_URL=http://qa1.local\nRETRIES=2\n");
  await page.getByTestId("env-save").click();
  await expect(page.getByTestId("env-saved")).toHaveText("Saved.");
  await shoot(page, "settings-envfiles");

  await page.getByTestId("env-item-.env").click();
  await page.getByTestId("env-content").fill("SHARED=2\n");
  await page.getByTestId("env-save").click();
  await expect(page.getByTestId("env-error")).toContainText("Only a superAdmin can change the default .env file.");
});

test("notifications: a webhook channel tests against a receiver, and its stored URL stays masked and usable", async ({ page }) => {
  const receiver = await startPrinter("python3", [path.join(E2E_DIR, "fixtures", "receiver.py")]);
  try {
    await open(page, "notifications", "adm");
    await page.getByTestId("notify-enabled").check();
    await page.getByTestId("channel-add").click();
    await page.getByTestId("channel-0-label").fill("Receiver");
    await page.getByTestId("channel-0-type").selectOption("webhook");
    await page.getByTestId("channel-0-url").fill(`http://127.0.0.1:${receiver.port}/hook`);
    await page.getByTestId("channel-0-test").click();
    await expect(page.getByTestId("channel-0-result")).toContainText("HTTP 200");
    await page.getByTestId("notify-form-test").click();
    await expect(page.getByTestId("notify-form-test-result")).toContainText("✓");
    await page.getByTestId("notify-form-save").click();
    await expect(page.getByTestId("notify-form-saved")).toHaveText("Notification settings saved.");

    await page.reload();
    await expect(page.getByTestId("channel-0-url")).toHaveValue("••••••");
    await page.getByTestId("notify-form-test").click();
    await expect(page.getByTestId("notify-form-test-result")).toContainText("✓");
    await page.getByTestId("notify-form-save").click();
    await expect(page.getByTestId("notify-form-saved")).toHaveText("Notification settings saved.");
    await page.getByTestId("notify-form-test").click();
    await expect(page.getByTestId("notify-form-test-result")).toContainText("✓");
    await shoot(page, "settings-notifications");
  } finally {
    receiver.proc.kill();
  }
});

test("metrics: the Prometheus switch turns /metrics on and off", async ({ page }) => {
  await open(page, "metrics", "root");
  await page.getByTestId("prom-enabled").check();
  await page.getByTestId("metrics-form-save").click();
  await expect(page.getByTestId("metrics-form-saved")).toHaveText("Grafana settings saved.");
  const on = await page.request.get(`${alpha()}/metrics`);
  expect(on.status()).toBe(200);
  expect(await on.text()).toContain("ombrix_build_info");
  await shoot(page, "settings-metrics");

  await page.getByTestId("prom-enabled").uncheck();
  await page.getByTestId("metrics-form-save").click();
  await expect(page.getByTestId("metrics-form-saved")).toHaveText("Grafana settings saved.");
  const off = await page.request.get(`${alpha()}/metrics`);
  expect(off.status()).toBe(404);
  expect(await off.text()).toContain("metrics disabled");
});

test("sign-in settings: root only, with the session and SSO refusals", async ({ page }) => {
  await open(page, "users", "adm");
  await expect(page.getByTestId("settings-nav-signin")).toHaveCount(0);
  await page.goto(`${alpha()}/settings/signin`);
  await expect(page.getByTestId("settings-forbidden")).toBeVisible();

  await page.context().clearCookies();
  await open(page, "signin", "root");
  await page.getByTestId("signin-minutes").fill("4");
  await page.getByTestId("signin-form-save").click();
  await expect(page.getByTestId("signin-form-error")).toContainText("Session timeout must be between 5 and 10080 minutes.");
  await page.getByTestId("signin-minutes").fill("60");
  await page.getByTestId("signin-mode").selectOption("sso");
  await page.getByTestId("signin-form-save").click();
  await expect(page.getByTestId("signin-form-error")).toContainText("Enable OIDC before selecting an SSO login mode.");
  await shoot(page, "settings-signin");
});

test("git: test, a pull with a live log and its record, and no pull during a run", async ({ page }) => {
  test.setTimeout(150_000);
  const fixture = live().fixture as unknown as { git_root: string; git_server: string };
  const git = await startPrinter("python3", [fixture.git_server, fixture.git_root, "git", "pull-token"]);
  try {
    await open(page, "git", "adm");
    await page.getByTestId("git-enabled").check();
    await page.getByTestId("git-remote").fill(`http://127.0.0.1:${git.port}/alpha.git`);
    await page.getByTestId("git-branch").fill("main");
    await page.getByTestId("git-test-user").fill("git");
    await page.getByTestId("git-test-pass").fill("pull-token");
    await page.getByTestId("git-form-test").click();
    await expect(page.getByTestId("git-form-test-result")).toHaveAttribute("data-ok", "true");
    await page.getByTestId("git-form-save").click();
    await expect(page.getByTestId("git-form-saved")).toHaveText("Git settings saved.");

    await page.getByTestId("git-pull-user").fill("git");
    await page.getByTestId("git-pull-pass").fill("pull-token");
    await page.getByTestId("git-pull-start").click();
    const status = page.getByTestId("git-log-status");
    const log = page.getByTestId("git-log-text");
    await expect(status).toContainText("running");
    await expect(log).toContainText("$ git fetch");
    const early = (await log.textContent())!.length;
    await expect.poll(async () => (await log.textContent())!.length).toBeGreaterThan(early);
    await expect(status).toContainText("running");
    await shoot(page, "settings-git-pulling");
    await expect(status).toContainText("finished", { timeout: 30_000 });
    await expect(page.getByTestId("git-last-commit")).toHaveText(/^[0-9a-f]{7,}$/);
    await expect(page.getByTestId("git-last-at")).not.toBeEmpty();
    await shoot(page, "settings-git");

    const started = await page.request.post(`${alpha()}/api/run`, { data: { workflow: "slow" } });
    expect((await started.json()).status).toBe("started");
    await expect.poll(async () => (await (await page.request.get(`${alpha()}/api/run/status`)).json()).status).toBe("running");
    await page.getByTestId("git-pull-start").click();
    await expect(page.getByTestId("git-pull-error")).toContainText("Cannot pull while a run is in progress.");
  } finally {
    git.proc.kill();
  }
});

test("integration tests against a closed port show the server's failure text", async ({ page }) => {
  const closed = `http://127.0.0.1:${await freePort()}`;
  const failed = async (form: string) => {
    const shown = page.getByTestId(`${form}-test-result`).and(page.locator("[data-ok='false']")).or(page.getByTestId(`${form}-test-error`));
    await expect(shown).toBeVisible({ timeout: 30_000 });
    await expect(shown).not.toHaveText("");
  };
  // Each section is left with unsaved edits: the guard asks, and the test says leave.
  const asked: string[] = [];
  page.on("dialog", (d) => {
    asked.push(d.message());
    void d.accept();
  });
  await open(page, "xray", "root");
  await page.getByTestId("xray-project").fill("QA");
  await page.getByTestId("xray-deployment").selectOption("server");
  await page.getByTestId("xray-base").fill(closed);
  await page.getByTestId("xray-token").fill("token");
  await page.getByTestId("xray-form-test").click();
  await failed("xray-form");
  await shoot(page, "settings-xray");

  await page.getByTestId("settings-nav-reportportal").click();
  await page.getByTestId("rp-endpoint").fill(closed);
  await page.getByTestId("rp-project").fill("qa");
  await page.getByTestId("rp-token").fill("token");
  await page.getByTestId("rp-form-test").click();
  await failed("rp-form");

  await page.getByTestId("settings-nav-secrets").click();
  await page.getByTestId("sec-vault-on").check();
  await page.getByTestId("sec-vault-url").fill(closed);
  await page.getByTestId("sec-vault-method").selectOption("token");
  await page.getByTestId("sec-token").fill("token");
  await page.getByTestId("secrets-form-test").click();
  await failed("secrets-form");
  await shoot(page, "settings-secrets");

  await page.getByTestId("settings-nav-metrics").click();
  await page.getByTestId("influx-on").check();
  await page.getByTestId("influx-url").fill(closed);
  await page.getByTestId("influx-bucket").fill("runs");
  await page.getByTestId("metrics-form-test").click();
  await failed("metrics-form");

  await page.getByTestId("settings-nav-signin").click();
  await page.getByTestId("oidc-issuer").fill(closed);
  await page.getByTestId("oidc-client").fill("ombrix");
  await page.getByTestId("signin-form-test").click();
  await failed("signin-form");
  expect(asked).toHaveLength(4);
});
