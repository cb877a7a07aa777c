// React Query keys of the release area (api/releases.ts).
export const releasesKeys = {
  list: ["releases"] as const,
  release: (id: string) => ["release", id] as const,
};
