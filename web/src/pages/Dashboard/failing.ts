// "Failing now" over several workflows: the server answers the newest run of one filter,
// so with "All workflows" the board asks once per workflow of the history and joins the
// answers. A test failing in two workflows' newest runs counts once, with its longer
// streak; it is new only where every workflow calls it new.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { analyticsApi, runsApi } from "../../api";
import type { LastFailure, LastFailures } from "../../api/types";
import type { Filters } from "../../components/WindowFilterBar";
import { analyticsKeys } from "../../api/keys/analytics";
import { runsKeys } from "../../api/keys/runs";

export interface FailingNow {
  // The newest run of each workflow that has one in the window.
  run_ids: string[];
  total_failing: number;
  failures: LastFailure[];
}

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
  const failures = [...byKey.values()].sort((x, y) => y.streak - x.streak);
  // A single answer may name more failing tests than it lists.
  const total = answers.length === 1 ? answers[0].total_failing : failures.length;
  return { run_ids: runIds, total_failing: total, failures };
}

// One query (shared by the key figure and the tile) so a failure to list the workflows
// shows as this tile's error. The workflow list is the filter bar's cache entry: both ask
// for it at once, and one request answers both.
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
