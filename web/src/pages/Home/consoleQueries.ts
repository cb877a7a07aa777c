// The queries the run console's panels share: workflows, env files, the run status and
// the queue. Each keeps one cache entry, so every panel (and the header's running badge)
// reads the same answer.
import { useRef } from "react";
import { useQuery } from "@tanstack/react-query";
import * as runs from "../../api/runs";
import type { RunStatusResponse, WorkflowInfo } from "../../api/types";
import { usePolling } from "../../components/usePolling";
import { runsKeys } from "../../api/keys/runs";

// The states of a run that has not ended.
export const ACTIVE = new Set(["running", "queued", "started"]);

export function useWorkflows() {
  return useQuery({ queryKey: runsKeys.workflows, queryFn: runs.listWorkflows, staleTime: 60_000 });
}

export function useEnvFiles(enabled: boolean) {
  return useQuery({ queryKey: runsKeys.envFiles, queryFn: runs.listEnvFiles, staleTime: 60_000, enabled });
}

// The run status, every 2 s while a run is active and every 15 s otherwise; shares its
// cache entry with the header's running badge.
export function useRunStatus() {
  const last = useRef<RunStatusResponse | undefined>(undefined);
  const q = usePolling(runsKeys.status, runs.getRunStatus, {
    intervalMs: () => (last.current && ACTIVE.has(last.current.status) ? 2000 : 15_000),
  });
  last.current = q.data;
  return q;
}

export const workflowName = (list: WorkflowInfo[] | undefined, id: string | null | undefined) =>
  id ? (list?.find((w) => w.id === id)?.name ?? id) : "—";

export function useQueue() {
  return usePolling(runsKeys.queue, runs.getQueue, { intervalMs: 3000 });
}
