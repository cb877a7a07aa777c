// The window filters of the analytics pages (days, workflow, env), bound to the query
// string, with the workflows and envs the run history offers as choices. The default env
// is selected by "__default__", runs without a workflow by "__none__".
import { useQuery } from "@tanstack/react-query";
import { useSearchParams } from "react-router";
import { runsApi } from "../api";
import { FilterBar } from "./FilterBar";
import { DEFAULT_ENV_FILTER, envLabel } from "./format";
import { runsKeys } from "../api/keys/runs";

export interface Filters {
  days: string;
  workflow: string;
  env: string;
}

export function useWindowFilters(): Filters {
  const [params] = useSearchParams();
  return { days: params.get("days") ?? "30", workflow: params.get("workflow") ?? "", env: params.get("env") ?? "" };
}

export function WindowFilterBar({ withWorkflow = true, dayChoices = ["7", "14", "90", "180"] }: { withWorkflow?: boolean; dayChoices?: string[] }) {
  const workflows = useQuery({ queryKey: runsKeys.windowWorkflows, queryFn: runsApi.listRunWorkflows });
  const envs = useQuery({ queryKey: runsKeys.windowEnvironments(), queryFn: () => runsApi.listRunEnvironments({ days: 365 }) });
  return (
    <FilterBar
      fields={[
        { name: "days", label: "Days", type: "select", allLabel: "30 days", options: dayChoices.map((d) => ({ value: d, label: `${d} days` })) },
        ...(withWorkflow
          ? [
              {
                name: "workflow",
                label: "Workflow",
                allLabel: "All workflows",
                type: "select" as const,
                options: (workflows.data ?? []).map((w) => ({
                  value: w.workflow === "" ? "__none__" : w.workflow,
                  label: w.workflow === "" ? "(no workflow)" : w.workflow_name || w.workflow,
                })),
              },
            ]
          : []),
        {
          name: "env",
          label: "Env",
          allLabel: "All envs",
          type: "select",
          options: (envs.data ?? []).map((e) => ({ value: e.env === "" ? DEFAULT_ENV_FILTER : e.env, label: envLabel(e.env) })),
        },
      ]}
    />
  );
}

