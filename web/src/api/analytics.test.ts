import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { TestServer } from "../test/server";
import { ApiError } from "./core";
import { catalogHistory, runDiff } from "./analytics";
import { listRuns } from "./runs";
import { getProjectSettings, saveProjectSettings } from "./admin";
import { signRelease } from "./releases";

const server = new TestServer();
beforeAll(() => server.start());
afterAll(() => server.stop());
beforeEach(() => {
  server.routes.clear();
  server.seen = [];
});

describe("history, settings and release calls", () => {
  it("sends only the filters given and encodes test keys in the query", async () => {
    server.on("/api/runs", { json: [] });
    server.on("/api/catalog/history", { json: { history: [], key: "k", latestError: null } });
    await listRuns({ workflow: "", env: "__default__" });
    await catalogHistory("a.spec.ts::suite › x::chromium", { env: "" });
    expect(server.seen.map((s) => s.url)).toEqual([
      "/api/runs?env=__default__",
      `/api/catalog/history?key=${encodeURIComponent("a.spec.ts::suite › x::chromium").replace(/%20/g, "+")}`,
    ]);
  });

  it("gives the server's own refusal texts, whatever the status", async () => {
    server.on("/api/runs/diff", { status: 400, json: { error: "Cross-run comparison is only allowed for runs of the same workflow." } });
    server.on("POST /api/releases/rel-1/sign", { status: 403, json: { success: false, message: "The password is not correct." } });
    const diff = await runDiff("a", "b").catch((e: unknown) => e);
    const sign = await signRelease("rel-1", { password: "x" }).catch((e: unknown) => e);
    expect(diff).toBeInstanceOf(ApiError);
    expect((diff as ApiError).message).toBe("Cross-run comparison is only allowed for runs of the same workflow.");
    expect((sign as ApiError).message).toBe("The password is not correct.");
    expect((sign as ApiError).status).toBe(403);
  });

  it("saves the project settings as the whole object it was given", async () => {
    const settings = { pre_script: "", retention_days: 12, requirement_prefixes: ["REQ-"], dashboard_layout: [{ id: "errors", visible: false }] };
    server.on("/api/admin/project-settings", (seen) =>
      seen.method === "GET" ? { json: settings } : { json: { success: true, message: "Project settings saved." } },
    );
    const loaded = await getProjectSettings();
    const saved = await saveProjectSettings(loaded);
    expect(saved.message).toBe("Project settings saved.");
    expect(JSON.parse(server.seen[1].body)).toEqual(settings);
    expect(server.seen[1].headers["content-type"]).toBe("application/json");
  });
});
