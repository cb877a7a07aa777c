// The live log of a background task on the server (a git pull, an installation): polled
// every two seconds while its status is "running", then left as it ended.
import "./admin.css";
import { useEffect, useRef } from "react";
import type { QueryKey } from "@tanstack/react-query";
import type { TaskStatus } from "../api/types";
import { usePolling } from "./usePolling";

export function useTaskStatus(key: QueryKey, fetch: () => Promise<TaskStatus>, fast: boolean) {
  return usePolling(key, fetch, { intervalMs: () => (fast ? 2000 : 30_000) });
}

export function TaskLog({ status, testId }: { status: TaskStatus | undefined; testId: string }) {
  const pre = useRef<HTMLPreElement>(null);
  useEffect(() => {
    if (pre.current) pre.current.scrollTop = pre.current.scrollHeight;
  }, [status?.log]);
  if (!status || (status.status === "idle" && !status.log)) return null;
  const tone = status.status === "finished" ? "badge--ok" : status.status === "error" ? "badge--off" : "badge--running";
  return (
    <div className="task-log" data-testid={testId}>
      <div className="row">
        <span className={`badge ${tone}`} data-testid={`${testId}-status`} aria-live="polite">
          {status.status === "running" && <span className="spinner__dot" aria-hidden="true" />} {status.status}
        </span>
        {status.message && <span data-testid={`${testId}-message`}>{status.message}</span>}
      </div>
      <pre ref={pre} className="code-block task-log__text" data-testid={`${testId}-text`}>{status.log || "(no output yet)"}</pre>
    </div>
  );
}
