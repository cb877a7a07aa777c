import { useQuery } from "@tanstack/react-query";
import { Link } from "react-router";
import { runsApi } from "../../api";
import { envLabel, relativeTime, utcTitle } from "../../components/format";
import { later } from "../../components/LaterChart";
import { runOutcome } from "../../components/runOutcome";
import { StatusChip } from "../../components/StatusChip";
import type { Filters } from "../../components/WindowFilterBar";
import { runsKeys } from "../../api/keys/runs";
import { TileState } from "./Tile";

// The figures and lists of a tile come first; its chart follows with the chart library.
const RunCharts = later(() => import("../../components/RunCharts").then((m) => m.RunCharts), (p) => 2 * (p.height ?? 170));

export function RecentRunsTile({ f }: { f: Filters }) {
  const query = { workflow: f.workflow, env: f.env };
  const q = useQuery({ queryKey: runsKeys.query(query), queryFn: () => runsApi.listRuns(query) });
  return (
    <TileState q={q} empty={(d) => d.length === 0}>
      {(runs) => {
        const last = runs.slice(-10);
        return (
          <>
            <RunCharts runs={runs} />
            <ul className="list-plain">
              {[...last].reverse().map((r) => (
                <li key={r.id} data-testid="recent-run">
                  <StatusChip status={runOutcome(r)} testId="run-outcome" />
                  <Link className="truncate grow" to={`/runs/${encodeURIComponent(r.id)}`} title={utcTitle(r.timestamp)}>
                    {r.workflow_name || r.workflow || "no workflow"} · {envLabel(r.env)}
                  </Link>
                  <span className="muted">{relativeTime(r.timestamp)}</span>
                </li>
              ))}
            </ul>
          </>
        );
      }}
    </TileState>
  );
}
