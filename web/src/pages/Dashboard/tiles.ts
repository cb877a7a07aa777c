// The dashboard's tiles and how a saved layout applies to them: the saved order and
// visibility first, tiles the saved list lacks appended as visible, unknown ids dropped.
import type { DashboardTile } from "../../api/types";

export const TILES = [
  { id: "kpis", title: "Key figures" },
  { id: "run-status", title: "Run status" },
  { id: "stability", title: "Stability" },
  { id: "failing-now", title: "Failing now" },
  { id: "flaky", title: "Flakiest tests" },
  { id: "errors", title: "Top error patterns" },
  { id: "recent-runs", title: "Recent runs" },
  { id: "environments", title: "Runs per environment" },
] as const;

export type TileId = (typeof TILES)[number]["id"];

export const tileTitle = (id: string) => TILES.find((t) => t.id === id)?.title ?? id;

export function applyLayout(saved: DashboardTile[] | null | undefined): DashboardTile[] {
  const known = new Set<string>(TILES.map((t) => t.id));
  const out: DashboardTile[] = [];
  const seen = new Set<string>();
  for (const t of saved ?? []) {
    if (!known.has(t.id) || seen.has(t.id)) continue;
    seen.add(t.id);
    out.push({ id: t.id, visible: t.visible !== false });
  }
  for (const t of TILES) if (!seen.has(t.id)) out.push({ id: t.id, visible: true });
  return out;
}

// Moves the tile at `from` to `to` (both indexes into the list).
export function moveTile(list: DashboardTile[], from: number, to: number): DashboardTile[] {
  if (from === to || from < 0 || to < 0 || from >= list.length || to >= list.length) return list;
  const next = [...list];
  const [item] = next.splice(from, 1);
  next.splice(to, 0, item);
  return next;
}
