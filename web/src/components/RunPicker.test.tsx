import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { RunSummary } from "../api/types";
import { RunPicker, searchRuns } from "./RunPicker";

afterEach(cleanup);

const run = (id: string, workflow: string, env: string | null = null): RunSummary => ({
  id, timestamp: `${id.slice(0, 10)}T10:00:00.000Z`, total: 1, passed: 1, failed: 0, flaky: 0, skipped: 0, duration_ms: 1,
  has_html_report: false, has_allure_report: false, script: null, workflow, workflow_name: workflow, config: null, project: null, env,
});
// Oldest first, as the server lists them.
const runs = [run("2026-01-01_10-00-00", "Smoke"), run("2026-01-02_10-00-00", "Nightly", "staging"), run("2026-01-03_10-00-00", "Smoke", "staging")];

describe("run pickers", () => {
  it.each([
    ["", 10, ["2026-01-03_10-00-00", "2026-01-02_10-00-00", "2026-01-01_10-00-00"], 0],
    ["smoke", 10, ["2026-01-03_10-00-00", "2026-01-01_10-00-00"], 0],
    ["STAGING smoke", 10, ["2026-01-03_10-00-00"], 0],
    ["smoke nightly", 10, [], 0],
    ["", 1, ["2026-01-03_10-00-00"], 2],
  ])("%j (first %i) finds %j, newest first, with %i more", (query, limit, ids, more) => {
    const found = searchRuns(runs, query, limit);
    expect(found.shown.map((r) => r.id)).toEqual(ids);
    expect(found.more).toBe(more);
  });

  it("picks a match with the keyboard and names the picked run in the field", () => {
    const onChange = vi.fn();
    const { rerender } = render(<RunPicker label="Run" runs={runs} value="" onChange={onChange} testId="pick" />);
    const field = screen.getByTestId("pick");
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: "smoke" } });
    expect(screen.getAllByTestId("pick-option")).toHaveLength(2);
    fireEvent.keyDown(field, { key: "ArrowDown" });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onChange).toHaveBeenCalledWith("2026-01-01_10-00-00");
    expect(screen.queryByTestId("pick-options")).toBeNull();
    rerender(<RunPicker label="Run" runs={runs} value="2026-01-01_10-00-00" onChange={onChange} testId="pick" />);
    expect((field as HTMLInputElement).value).toContain("2026-01-01_10-00-00");
  });
});
