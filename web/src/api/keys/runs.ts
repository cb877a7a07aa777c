// React Query keys of the run area (api/runs.ts). `all` is the prefix of every run list:
// invalidating it refreshes each filtered list.
export const runsKeys = {
  status: ["run-status"] as const,
  queue: ["queue"] as const,
  workflows: ["workflows"] as const,
  envFiles: ["envfiles"] as const,
  configs: ["configs"] as const,
  // A config's Playwright projects as the run console lists them (it polls while they are
  // being found) and as the workflow editor lists them.
  projects: (config: string) => ["projects", config] as const,
  configProjects: (config: string) => ["config-projects", config] as const,
  dependencies: ["dependencies"] as const,
  schedules: ["schedules"] as const,
  all: ["runs"] as const,
  // The history's list, by its workflow and env filters ("" for all).
  list: (workflow = "", env = "") => ["runs", workflow, env] as const,
  // A list for a picker or a board, by its whole query.
  query: (query: object) => ["runs", query] as const,
  run: (id: string) => ["run", id] as const,
  steps: (id: string) => ["steps", id] as const,
  stepTests: (id: string, index: number) => ["step-tests", id, index] as const,
  activeReports: ["reports-active"] as const,
  // The stored runs' workflows and envs, for the history's filters (all time) and for the
  // analytics filters (over a window of days).
  historyWorkflows: ["run-workflows"] as const,
  historyEnvironments: ["run-environments"] as const,
  windowWorkflows: ["runs-workflows"] as const,
  windowEnvironments: (...days: (number | string)[]) => ["runs-environments", ...days] as const,
};
