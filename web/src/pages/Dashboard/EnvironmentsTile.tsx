import { useQuery } from "@tanstack/react-query";
import { runsApi } from "../../api";
import type { RunEnvironment } from "../../api/types";
import { envLabel } from "../../components/format";
import { later } from "../../components/LaterChart";
import type { Filters } from "../../components/WindowFilterBar";
import { runsKeys } from "../../api/keys/runs";
import { TileState } from "./Tile";

// The figures and lists of a tile come first; its chart follows with the chart library.
const ENV_CHART_HEIGHT = 170;
const EnvChart = later(
  () =>
    import("../../components/Charts").then(({ CountBars }) => ({ envs }: { envs: RunEnvironment[] }) => (
      <CountBars
        data={envs.map((e) => ({ env: envLabel(e.env), runs: e.runs }))}
        category="env"
        height={ENV_CHART_HEIGHT}
        caption="Runs per environment"
        series={[{ key: "runs", name: "runs", color: "accent" }]}
        testId="env-chart"
      />
    )),
  () => ENV_CHART_HEIGHT,
);

export function EnvironmentsTile({ f }: { f: Filters }) {
  const q = useQuery({ queryKey: runsKeys.windowEnvironments(f.days), queryFn: () => runsApi.listRunEnvironments({ days: f.days }) });
  return (
    <TileState q={q} empty={(d) => d.length === 0}>
      {(envs) => <EnvChart envs={envs} />}
    </TileState>
  );
}
