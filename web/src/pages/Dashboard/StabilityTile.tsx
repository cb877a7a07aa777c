import { useQuery } from "@tanstack/react-query";
import { analyticsApi } from "../../api";
import { percent } from "../../components/format";
import { later } from "../../components/LaterChart";
import type { Filters } from "../../components/WindowFilterBar";
import { analyticsKeys } from "../../api/keys/analytics";
import { TileState } from "./Tile";

// The figures and lists of a tile come first; its chart follows with the chart library.
const StabilityChart = later(() => import("../../components/Charts").then((m) => m.StabilityChart), (p) => p.height ?? 240);

export function StabilityTile({ f }: { f: Filters }) {
  const q = useQuery({ queryKey: analyticsKeys.stability(f), queryFn: () => analyticsApi.stability(f) });
  return (
    <TileState q={q}>
      {(d) => (
        <>
          <p className="muted" style={{ margin: 0 }}>
            <span data-testid="stability-total">{d.summary.totalRuns}</span> runs over {d.summary.days} days ·{" "}
            {d.summary.passedRuns} passed · {d.summary.failedRuns} failed · run pass rate{" "}
            {d.summary.totalRuns ? percent(d.summary.runPassRate) : "—"}
          </p>
          {d.summary.totalRuns === 0 && <p className="muted" data-testid="tile-empty">No runs in this window.</p>}
          <StabilityChart points={d.points} />
        </>
      )}
    </TileState>
  );
}
