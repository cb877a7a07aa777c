// React Query keys of the launcher area (api/launcher.ts).
export const launcherKeys = {
  projects: ["launcher-projects"] as const,
  projectNames: ["launcher-project-names"] as const,
  users: ["launcher-users"] as const,
  sshKey: ["launcher-ssh-key"] as const,
};
