// React Query keys of the shell area (api/shell.ts): every use of these answers goes
// through one of these keys, so that a cache entry has one name across pages.
export const shellKeys = {
  mode: ["mode"] as const,
  health: ["health"] as const,
  capabilities: ["capabilities"] as const,
};
