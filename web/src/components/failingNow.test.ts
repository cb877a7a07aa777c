import { describe, expect, it } from "vitest";
import { unionFailures } from "./failingNow";

const fail = (key: string, streak: number, fresh: boolean) => ({ key, file: "f.spec.ts", title: key, project: "chromium", streak, fresh });

describe("failing now over several workflows", () => {
  it("joins each workflow's newest run, counting a test once with its longer streak", () => {
    const out = unionFailures([
      { run_id: "smoke-9", total_failing: 2, failures: [fail("a", 1, true), fail("b", 4, false)] },
      { run_id: "reg-3", total_failing: 0, failures: [] },
      { run_id: "nightly-2", total_failing: 1, failures: [fail("a", 3, false)] },
      { run_id: "", total_failing: 0, failures: [] },
    ]);
    expect(out.run_ids).toEqual(["smoke-9", "reg-3", "nightly-2"]);
    expect(out.total_failing).toBe(2);
    expect(out.failures).toEqual([fail("b", 4, false), fail("a", 3, false)]);
  });

  it("orders the joined list as the server orders one: new first, then the longest streak, then by title", () => {
    const out = unionFailures([
      { run_id: "smoke-9", total_failing: 2, failures: [fail("z", 1, true), fail("c", 2, false)] },
      { run_id: "reg-3", total_failing: 2, failures: [fail("b", 2, false), fail("y", 1, true)] },
    ]);
    expect(out.failures.map((f) => f.key)).toEqual(["y", "z", "b", "c"]);
  });

  it("keeps one workflow's own total and is empty without runs", () => {
    expect(unionFailures([{ run_id: "r", total_failing: 40, failures: [fail("a", 1, true)] }]).total_failing).toBe(40);
    expect(unionFailures([])).toEqual({ run_ids: [], total_failing: 0, failures: [] });
  });
});
