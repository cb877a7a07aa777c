// The one outcome word of a run, from its counts, for every page that names it (the
// history, the Dashboard's recent runs).
import type { RunSummary } from "../api/types";

export type RunOutcome = "passed" | "failed" | "flaky" | "empty";

// A run failed when a test failed, is flaky when only retries saved it, and is empty when
// it reported no test at all.
export function runOutcome(r: Pick<RunSummary, "total" | "failed" | "flaky">): RunOutcome {
  if (r.failed > 0) return "failed";
  if (r.flaky > 0) return "flaky";
  if (r.total === 0) return "empty";
  return "passed";
}
