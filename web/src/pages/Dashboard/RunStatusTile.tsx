import type { UseQueryResult } from "@tanstack/react-query";
import { useRef } from "react";
import { Link } from "react-router";
import { runsApi } from "../../api";
import type { RunStatusResponse } from "../../api/types";
import { duration } from "../../components/format";
import { usePolling } from "../../components/usePolling";
import { runsKeys } from "../../api/keys/runs";
import { TileState } from "./Tile";

export function RunStatusTile() {
  const busy = useRef(false);
  const q: UseQueryResult<RunStatusResponse> = usePolling(runsKeys.status, runsApi.getRunStatus, {
    intervalMs: () => (busy.current ? 2000 : 15000),
  });
  busy.current = ["running", "queued"].includes(q.data?.status ?? "");
  return (
    <TileState q={q}>
      {(s) => (
        <dl className="facts" data-testid="run-status" aria-live="polite">
          <dt>State</dt>
          <dd>
            <span className={s.status === "running" ? "badge badge--running" : "badge badge--off"}>{s.status}</span>
          </dd>
          {s.workflow_name && (
            <>
              <dt>Workflow</dt>
              <dd>{s.workflow_name}</dd>
            </>
          )}
          {s.status === "running" && (
            <>
              <dt>Elapsed</dt>
              <dd>{duration((s.elapsed_secs ?? 0) * 1000)}</dd>
            </>
          )}
          {s.run_id && (
            <>
              <dt>Last run</dt>
              <dd>
                <Link to={`/runs/${encodeURIComponent(s.run_id)}`}>{s.run_id}</Link> {s.success ? "passed" : "failed"}
              </dd>
            </>
          )}
          {s.at_capacity && (
            <>
              <dt>Slots</dt>
              <dd>all busy</dd>
            </>
          )}
        </dl>
      )}
    </TileState>
  );
}
