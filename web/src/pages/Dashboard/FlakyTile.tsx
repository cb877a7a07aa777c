import { useQuery } from "@tanstack/react-query";
import { Link } from "react-router";
import { analyticsApi } from "../../api";
import { percent } from "../../components/format";
import { MeterBar } from "../../components/MeterBar";
import type { Filters } from "../../components/WindowFilterBar";
import { analyticsKeys } from "../../api/keys/analytics";
import { testLink, TileState } from "./Tile";

export function FlakyTile({ f }: { f: Filters }) {
  const q = useQuery({ queryKey: analyticsKeys.testStats(f, 3, 20), queryFn: () => analyticsApi.testStats({ ...f, minRuns: 3, limit: 20 }) });
  return (
    <TileState q={q}>
      {(d) => {
        const flaky = d.tests.filter((t) => t.flaky > 0).slice(0, 8);
        if (flaky.length === 0) return <p className="muted">No flaky tests with at least {d.summary.minRuns} runs in this window.</p>;
        return (
          <ul className="list-plain">
            {flaky.map((t) => (
              <li key={t.key} data-testid="flaky-row">
                <Link className="clamp-2 grow" to={testLink(t.key)} title={t.file}>
                  {t.title}
                </Link>
                <MeterBar value={t.flakeRate} max={1} tone="warn" label={`flake rate ${percent(t.flakeRate)}`} />
                <span className="muted">{percent(t.flakeRate)}</span>
              </li>
            ))}
          </ul>
        );
      }}
    </TileState>
  );
}
