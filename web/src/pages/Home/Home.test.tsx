import { describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { BrowserRouter, Outlet, Route, Routes } from "react-router";
import type { Capabilities, UserInfo } from "../../api/types";
import type { ShellContext } from "../../layouts/shell";
import { serveForTests } from "../../test/server";
import { StartForm } from "./Console";
import { History } from "./History";
import { SchedulesPanel } from "./Schedules";

const server = serveForTests();

const QA: UserInfo = { username: "qa", role: "executor", approver: false, projects: ["alpha"], workflows: [], auth_source: "local" };

function show(el: ReactNode, path = "/", user: UserInfo = QA) {
  window.history.replaceState(null, "", path);
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const shell: ShellContext = {
    mode: { mode: "dashboard", commit: "abc", version: "1" },
    user,
    capabilities: { env_files_enabled: true, max_concurrent_runs: 1 } as Capabilities,
  };
  render(
    <QueryClientProvider client={client}>
      <BrowserRouter>
        <Routes>
          <Route element={<Outlet context={shell} />}>
            <Route path="*" element={el} />
          </Route>
        </Routes>
      </BrowserRouter>
    </QueryClientProvider>,
  );
}

const run = (id: string, workflow: string, failed: number, env = "staging") => ({
  id, timestamp: `${id.slice(0, 10)}T10:00:00+00:00`, total: 4, passed: 4 - failed, failed, flaky: 0, skipped: 0,
  duration_ms: 1200, has_html_report: true, has_allure_report: false, script: null, workflow,
  workflow_name: workflow === "smoke" ? "Smoke" : "Slow", config: "playwright.config.js", project: null, env,
});

describe("Home", () => {
  it("starts the chosen workflow in the chosen env and shows a refusal as the server's text", async () => {
    server.on("/api/workflows", {
      json: [
        { id: "smoke", name: "Smoke", enabled: true, env_vars: [], steps: [{ config: "playwright.config.js", project: "", env_vars: null }] },
        { id: "slow", name: "Slow", enabled: true, env_vars: [], steps: [] },
      ],
    });
    server.on("/api/envfiles", { json: [".env", "staging"] });
    server.on("POST /api/run", { json: { status: "error", error: "This workflow+config+project+env is currently running.", env: "", elapsed_secs: 0, run_id: null, success: null, log: "" } });
    show(<StartForm />);
    const workflow = (await screen.findByTestId("start-workflow")) as HTMLSelectElement;
    await waitFor(() => expect(workflow.value).toBe("smoke"));
    expect(screen.getByTestId("step-summary").textContent).toContain("1 step: 1. playwright.config.js · all projects");
    // ".env" is laid under every run; it is no choice of its own.
    await waitFor(() =>
      expect([...(screen.getByTestId("start-env") as HTMLSelectElement).options].map((o) => o.value)).toEqual(["", "staging"]),
    );
    fireEvent.change(workflow, { target: { value: "slow" } });
    fireEvent.change(screen.getByTestId("start-env"), { target: { value: "staging" } });
    fireEvent.click(screen.getByTestId("start-run"));
    expect((await screen.findByTestId("start-error")).textContent).toContain("This workflow+config+project+env is currently running.");
    expect(JSON.parse(server.seen.find((s) => s.method === "POST")!.body)).toEqual({ workflow: "slow", env: "staging" });
  });

  it("lists runs newest first, sends workflow and env to the server and filters status and text here", async () => {
    server.on("/api/runs", { json: [run("2026-01-01_10-00-00", "smoke", 0), run("2026-01-02_10-00-00", "smoke", 1), run("2026-01-03_10-00-00", "smoke", 0, "")] });
    server.on("/api/runs/workflows", { json: [{ workflow: "smoke", workflow_name: "Smoke" }, { workflow: "", workflow_name: null }] });
    server.on("/api/runs/environments", { json: [{ env: "", runs: 1 }, { env: "staging", runs: 2 }] });
    server.on("/api/reports/active", { json: [{ id: "2026-01-02_10-00-00", remaining_secs: 252 }] });
    show(<History />, "/runs?workflow=smoke&env=__default__");
    const rows = await screen.findAllByTestId("runs-row");
    expect(rows.map((r) => r.textContent?.match(/\d+ passed/)?.[0])).toEqual(["4 passed", "3 passed", "4 passed"]);
    const listed = server.seen.find((s) => s.url.startsWith("/api/runs?"))!;
    expect(new URLSearchParams(listed.url.split("?")[1]).toString()).toBe("workflow=smoke&env=__default__");
    await waitFor(() => expect((screen.getByTestId("filter-workflow") as HTMLSelectElement).options[2]?.value).toBe("__none__"));
    await waitFor(() => expect(rows[1].textContent).toContain("active 4:1"));

    fireEvent.change(screen.getByTestId("filter-status"), { target: { value: "failed" } });
    await waitFor(() => expect(screen.getAllByTestId("runs-row")).toHaveLength(1));
    expect(window.location.search).toContain("status=failed");
    fireEvent.change(screen.getByTestId("filter-status"), { target: { value: "" } });
    fireEvent.change(screen.getByTestId("filter-q"), { target: { value: "01-03" } });
    await waitFor(() => expect(screen.getAllByTestId("runs-row")).toHaveLength(1));
    fireEvent.change(screen.getByTestId("filter-q"), { target: { value: "no such run" } });
    expect((await screen.findByText("No run matches these filters.")).tagName).toBe("TD");
  });

  it("toggles, edits and deletes a schedule with the bodies the server expects", async () => {
    server.on("/api/workflows", { json: [{ id: "smoke", name: "Smoke", enabled: true, env_vars: [], steps: [] }] });
    server.on("/api/envfiles", { json: ["staging"] });
    server.on("GET /api/schedules", { json: [{ id: "s1", workflow: "smoke", env: null, time: "09:30", mode: "daily", enabled: true, last_run: null }] });
    server.on("PUT /api/schedules/s1", { json: { success: true, message: "Schedule updated." } });
    server.on("DELETE /api/schedules/s1", { json: { success: true, message: "Deleted." } });
    show(<SchedulesPanel />);
    const row = await screen.findByTestId("schedules-row");
    expect(row.textContent).toContain("Smoke");
    expect(row.textContent).toContain("(default)");
    fireEvent.click(screen.getByTestId("schedule-enabled"));
    await waitFor(() => expect(server.seen.filter((s) => s.method === "PUT")).toHaveLength(1));
    expect(JSON.parse(server.seen.find((s) => s.method === "PUT")!.body)).toEqual({ enabled: false });

    fireEvent.click(screen.getByTestId("schedule-edit"));
    fireEvent.change(await screen.findByTestId("schedule-edit-time"), { target: { value: "21:15" } });
    fireEvent.change(screen.getByTestId("schedule-edit-env"), { target: { value: "staging" } });
    fireEvent.click(screen.getByTestId("schedule-save"));
    expect((await screen.findByTestId("schedule-message")).textContent).toBe("Schedule updated.");
    expect(JSON.parse(server.seen.filter((s) => s.method === "PUT")[1].body)).toEqual({ workflow: "smoke", env: "staging", time: "21:15", mode: "daily" });

    fireEvent.click(screen.getByTestId("schedule-delete"));
    expect(server.seen.some((s) => s.method === "DELETE")).toBe(false); // asks first
    fireEvent.click(await screen.findByTestId("schedule-confirm-delete"));
    await waitFor(() => expect(screen.getByTestId("schedule-message").textContent).toBe("Deleted."));
  });
});
