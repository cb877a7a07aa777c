// A table's sort kept in the address ("sort" and "dir"), so a reload, the back button and a
// shared link show the rows in the same order. Spread the result into a DataTable.
import { useQueryParams } from "./useQueryParams";
import type { SortState } from "./DataTable";

export function useUrlSort(fallback: SortState | null = null): { sort: SortState | null; onSortChange: (s: SortState) => void } {
  const [params, change] = useQueryParams();
  const key = params.get("sort");
  const sort: SortState | null = key ? { key, dir: params.get("dir") === "desc" ? "desc" : "asc" } : fallback;
  const onSortChange = (s: SortState) =>
    change(
      (next) => {
        next.set("sort", s.key);
        next.set("dir", s.dir);
      },
      { replace: true },
    );
  return { sort, onSortChange };
}
