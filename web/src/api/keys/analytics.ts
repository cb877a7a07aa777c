// React Query keys of the analytics area (api/analytics.ts), each by the whole query it
// asks (the filters object first).
export const analyticsKeys = {
  stability: (filters: object) => ["stability", filters] as const,
  testStats: (filters: object, ...extra: number[]) => ["test-stats", filters, ...extra] as const,
  errors: (filters: object, limit: number) => ["errors", filters, limit] as const,
  failingNow: (filters: object) => ["failing-now", filters] as const,
  diff: (a: string, b: string) => ["diff", a, b] as const,
  baseline: (query: object) => ["baseline", query] as const,
  catalog: (query: object) => ["catalog", query] as const,
  catalogHistory: (testKey: string, env: string) => ["catalog-history", testKey, env] as const,
  requirements: (query: object) => ["requirements", query] as const,
  dashboardLayout: ["dashboard-layout"] as const,
};
