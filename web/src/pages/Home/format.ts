// Small pure helpers of the Home pages: durations, times, queue kinds, status of a run.
import type { QueueEntry, RunSummary } from "../../api/types";

// "850 ms", "42 s", "1 m 23 s", "2 h 5 m".
export function formatDuration(ms: number | null | undefined): string {
  if (ms == null || !Number.isFinite(ms) || ms < 0) return "—";
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const total = Math.round(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h} h ${m} m`;
  if (m > 0) return `${m} m ${s} s`;
  return `${s} s`;
}

// "4:07" for a countdown.
export function formatClock(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The local time of a server timestamp, and its UTC form for the tooltip.
export function localTime(iso: string): { text: string; utc: string } {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return { text: iso, utc: iso };
  return {
    text: d.toLocaleString(undefined, { year: "numeric", month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit" }),
    utc: d.toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC"),
  };
}

// "3 h ago", "just now", "2 d ago".
export function relativeTime(iso: string, now = Date.now()): string {
  const t = new Date(iso).getTime();
  if (Number.isNaN(t)) return "";
  const secs = Math.round((now - t) / 1000);
  if (secs < 45) return "just now";
  const mins = Math.round(secs / 60);
  if (mins < 60) return `${mins} min ago`;
  const hours = Math.round(mins / 60);
  if (hours < 24) return `${hours} h ago`;
  return `${Math.round(hours / 24)} d ago`;
}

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

// The display name of an env ("" and null are the default env).
export const envLabel = (env: string | null | undefined) => (env ? env : "(default)");
