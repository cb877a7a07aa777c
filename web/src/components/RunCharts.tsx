// Run results over time (stacked counts, a bar opens its run) and duration over time, for
// a list of runs oldest first: the Dashboard's recent-runs tile and the run history's header.
import { useNavigate } from "react-router";
import type { RunSummary } from "../api/types";
import { CountBars, DurationTrend, TALLY_SERIES } from "./Charts";
import { localTime } from "./format";

export function RunCharts({ runs, bars = 10, points = 30, height = 170 }: { runs: RunSummary[]; bars?: number; points?: number; height?: number }) {
  const navigate = useNavigate();
  return (
    <>
      <CountBars
        data={runs.slice(-bars).map((r) => ({
          id: r.id,
          run: `${localTime(r.timestamp)}${r.retry_attempt ? ` ↻${r.retry_attempt}` : ""}`,
          passed: r.passed,
          failed: r.failed,
          flaky: r.flaky,
          skipped: r.skipped,
        }))}
        category="run"
        stacked
        onPick={(row) => navigate(`/runs/${encodeURIComponent(row.id)}`)}
        height={height}
        caption="Counts of the last runs"
        series={TALLY_SERIES}
      />
      <DurationTrend
        runs={runs.slice(-points).map((r) => ({ id: r.id, label: localTime(r.timestamp), workflow: r.workflow_name || r.workflow || "no workflow", ms: r.duration_ms }))}
        height={height}
      />
    </>
  );
}
