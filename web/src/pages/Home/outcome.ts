// How the Home pages name queue entries.
import type { QueueEntry } from "../../api/types";

// How a queue entry came to be, from its id prefix.
export function queueKind(entry: Pick<QueueEntry, "id" | "schedule_id">): "manual" | "sched" | "retry" | "webhook" {
  if (entry.id.startsWith("retry_")) return "retry";
  if (entry.id.startsWith("webhook_")) return "webhook";
  if (entry.schedule_id || entry.id.startsWith("sched_")) return "sched";
  return "manual";
}
