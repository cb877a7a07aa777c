// Analytics over the run history (Dashboard, CrossRun, Tests, Requirements); the run list
// itself and its filter values are in ./runs. One
// function per route; answer types go to ./types.
import { api, type Query } from "./core";
import type {
  Baseline,
  Catalog,
  DashboardTile,
  ErrorGroups,
  LastFailures,
  Requirements,
  RunDiff,
  Stability,
  TestHistory,
  TestStats,
} from "./types";

// The common window filters; an empty value means "no filter" and is left out.
export interface WindowQuery {
  days?: number | string;
  workflow?: string;
  env?: string;
}

const q = (query: object): Query => query as Query;

export const runDiff = (a: string, b: string) => api.get<RunDiff>("/api/runs/diff", { query: { a, b } });
export const runBaseline = (query: { ref?: string; env?: string } = {}) =>
  api.get<Baseline>("/api/runs/baseline", { query: q(query) });
export const stability = (query: WindowQuery = {}) => api.get<Stability>("/api/runs/stability", { query: q(query) });
export const testStats = (query: WindowQuery & { minRuns?: number | string; limit?: number | string } = {}) =>
  api.get<TestStats>("/api/runs/test-stats", { query: q(query) });
export const errorGroups = (query: WindowQuery & { limit?: number | string } = {}) =>
  api.get<ErrorGroups>("/api/runs/errors", { query: q(query) });
export const lastFailures = (query: WindowQuery = {}) =>
  api.get<LastFailures>("/api/runs/last-failures", { query: q(query) });
export const catalog = (query: { days?: number | string; env?: string } = {}) =>
  api.get<Catalog>("/api/catalog", { query: q(query) });
export const catalogHistory = (key: string, query: { env?: string; limit?: number } = {}) =>
  api.get<TestHistory>("/api/catalog/history", { query: q({ ...query, key }) });
export const requirements = (query: { days?: number | string; env?: string } = {}) =>
  api.get<Requirements>("/api/requirements", { query: q(query) });
export const dashboardLayout = () => api.get<{ layout: DashboardTile[] | null }>("/api/dashboard-layout");
