import { describe, expect, it } from "vitest";
import { formatClock, formatDuration, queueKind, relativeTime, runOutcome } from "./format";

describe("Home formatting", () => {
  it("writes durations and countdowns for people", () => {
    expect([null, -1, 850, 42_000, 83_000, 7_500_000].map(formatDuration)).toEqual(["—", "—", "850 ms", "42 s", "1 m 23 s", "2 h 5 m"]);
    expect([0, 59, 252, -3].map(formatClock)).toEqual(["0:00", "0:59", "4:12", "0:00"]);
    const now = Date.parse("2026-01-05T12:00:00Z");
    expect(["2026-01-05T11:59:50Z", "2026-01-05T09:00:00Z", "2026-01-03T12:00:00Z", "nonsense"].map((t) => relativeTime(t, now)))
      .toEqual(["just now", "3 h ago", "2 d ago", ""]);
  });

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
