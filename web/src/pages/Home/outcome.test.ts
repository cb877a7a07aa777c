import { describe, expect, it } from "vitest";
import { runOutcome } from "../../components/runOutcome";
import { queueKind } from "./outcome";

describe("Home outcomes", () => {
  it("names queue kinds by id and run outcomes by counts", () => {
    expect([
      { id: "manual_1", schedule_id: null },
      { id: "sched_abc", schedule_id: "abc" },
      { id: "retry_17", schedule_id: null },
      { id: "webhook_9", schedule_id: null },
    ].map(queueKind)).toEqual(["manual", "sched", "retry", "webhook"]);
    expect([
      { total: 4, failed: 1, flaky: 1 },
      { total: 4, failed: 0, flaky: 1 },
      { total: 0, failed: 0, flaky: 0 },
      { total: 4, failed: 0, flaky: 0 },
    ].map(runOutcome)).toEqual(["failed", "flaky", "empty", "passed"]);
  });
});
