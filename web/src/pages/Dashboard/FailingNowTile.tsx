import type { UseQueryResult } from "@tanstack/react-query";
import { Link } from "react-router";
import { useFailingNow, type FailingNow } from "../../components/failingNow";
import { MeterBar } from "../../components/MeterBar";
import { StatusChip } from "../../components/StatusChip";
import type { Filters } from "../../components/WindowFilterBar";
import { testLink, TileState } from "./Tile";

const runLinks = (ids: string[]) =>
  ids.map((id, i) => (
    <span key={id}>
      {i > 0 && ", "}
      <Link to={`/runs/${encodeURIComponent(id)}`}>{id}</Link>
    </span>
  ));

export function FailingNowTile({ f }: { f: Filters }) {
  const q: UseQueryResult<FailingNow> = useFailingNow(f);
  const where = (d: FailingNow) => (d.run_ids.length > 1 ? "the newest run of each workflow" : "the newest run");
  return (
    <TileState q={q} empty={(d) => d.run_ids.length === 0}>
      {(d) =>
        d.failures.length === 0 ? (
          <p className="muted" data-testid="failing-none">
            Nothing fails in {where(d)} ({runLinks(d.run_ids)}).
          </p>
        ) : (
          <>
            <p className="muted" style={{ margin: 0 }} data-testid="failing-summary">
              {d.total_failing} failing in {where(d)} ({runLinks(d.run_ids)})
            </p>
            <ul className="list-plain">
              {d.failures.slice(0, 10).map((t) => (
                <li key={t.key} data-testid="failing-row">
                  <StatusChip status="unexpected" />
                  <Link className="clamp-2 grow" to={testLink(t.key)} title={`${t.file} › ${t.title}`}>
                    {t.title}
                  </Link>
                  {t.fresh && (
                    <span className="badge badge--running" data-testid="badge-new">
                      new
                    </span>
                  )}
                  <MeterBar value={t.streak} max={Math.max(...d.failures.map((x) => x.streak))} tone="bad" label={`failing ${t.streak} runs in a row`} />
                  <span className="muted" title="runs in a row">
                    ×{t.streak}
                  </span>
                </li>
              ))}
            </ul>
          </>
        )
      }
    </TileState>
  );
}
