// "Failing now", the one source of every page that shows it: the failures of the newest
// run of each workflow. The server answers the newest run of one filter, so with "All
// workflows" this asks once per workflow of the history and joins the answers. A test
// failing in two workflows' newest runs counts once, with its longer streak; it is new only
// where every workflow calls it new. The joined list keeps the server's order: new
// failures first, then the longest streak, then by title and key.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { analyticsApi, runsApi } from "../api";
import type { LastFailure, LastFailures } from "../api/types";
import type { Filters } from "./WindowFilterBar";
import { analyticsKeys } from "../api/keys/analytics";
import { runsKeys } from "../api/keys/runs";

export interface FailingNow {
  // The newest run of each workflow that has one in the window.
  run_ids: string[];
  total_failing: number;
  failures: LastFailure[];
}

const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function unionFailures(answers: LastFailures[]): FailingNow {
  const byKey = new Map<string, LastFailure>();
  const runIds: string[] = [];
  for (const a of answers) {
    if (a.run_id === "") continue;
    if (!runIds.includes(a.run_id)) runIds.push(a.run_id);
    for (const f of a.failures) {
      const seen = byKey.get(f.key);
      byKey.set(f.key, seen ? { ...seen, streak: Math.max(seen.streak, f.streak), fresh: seen.fresh && f.fresh } : f);
    }
  }
  const failures = [...byKey.values()].sort(
    (x, y) => Number(y.fresh) - Number(x.fresh) || y.streak - x.streak || cmp(x.title, y.title) || cmp(x.key, y.key),
  );
  // A single answer may name more failing tests than it lists.
  const total = answers.length === 1 ? answers[0].total_failing : failures.length;
  return { run_ids: runIds, total_failing: total, failures };
}

// One query (shared by the key figure, the tile and the comparison view) so a failure to
// list the workflows shows as the failing list's error. The workflow list is the filter
// bar's cache entry: both ask for it at once, and one request answers both.
export function useFailingNow(f: Filters) {
  const client = useQueryClient();
  return useQuery({
    queryKey: analyticsKeys.failingNow(f),
    queryFn: async () => {
      const workflows = () => client.fetchQuery({ queryKey: runsKeys.windowWorkflows, queryFn: runsApi.listRunWorkflows });
      const names = f.workflow !== "" ? [f.workflow] : (await workflows()).map((w) => (w.workflow === "" ? "__none__" : w.workflow));
      return unionFailures(await Promise.all(names.map((workflow) => analyticsApi.lastFailures({ ...f, workflow }))));
    },
  });
}
