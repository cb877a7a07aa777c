import { useQuery } from "@tanstack/react-query";
import { analyticsApi } from "../../api";
import { MeterBar } from "../../components/MeterBar";
import type { Filters } from "../../components/WindowFilterBar";
import { analyticsKeys } from "../../api/keys/analytics";
import { TileState } from "./Tile";

export function ErrorsTile({ f }: { f: Filters }) {
  const q = useQuery({ queryKey: analyticsKeys.errors(f, 15), queryFn: () => analyticsApi.errorGroups({ ...f, limit: 15 }) });
  return (
    <TileState q={q}>
      {(d) =>
        d.groups.length === 0 ? (
          <p className="muted">No errors in this window.</p>
        ) : (
          <ul className="list-plain">
            {d.groups.slice(0, 6).map((g) => (
              <li key={g.pattern} data-testid="error-row">
                <code className="truncate grow mono" title={g.pattern}>
                  {g.pattern}
                </code>
                <MeterBar value={g.count} max={d.groups[0].count} tone="bad" label={`${g.count} occurrences`} />
                <span className="muted">{g.count}</span>
              </li>
            ))}
          </ul>
        )
      }
    </TileState>
  );
}
