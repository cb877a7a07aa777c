// How the Home pages name queue entries and run outcomes.
import type { QueueEntry, RunSummary } from "../../api/types";

// How a queue entry came to be, from its id prefix.
export function queueKind(entry: Pick<QueueEntry, "id" | "schedule_id">): "manual" | "sched" | "retry" | "webhook" {
  if (entry.id.startsWith("retry_")) return "retry";
  if (entry.id.startsWith("webhook_")) return "webhook";
  if (entry.schedule_id || entry.id.startsWith("sched_")) return "sched";
  return "manual";
}

export type RunOutcome = "passed" | "failed" | "flaky" | "empty";

// A run failed when a test failed, is flaky when only retries saved it, and is empty when
// it reported no test at all.
export function runOutcome(r: Pick<RunSummary, "total" | "failed" | "flaky">): RunOutcome {
  if (r.failed > 0) return "failed";
  if (r.flaky > 0) return "flaky";
  if (r.total === 0) return "empty";
  return "passed";
}
