// What every project page may read from its frame: the server's mode answer, the signed-in
// account and the capabilities (fetched once per page load).
import { useOutletContext } from "react-router";
import type { Capabilities, ModeInfo, Role, UserInfo } from "../api/types";

export interface ShellContext {
  mode: ModeInfo;
  user: UserInfo;
  capabilities: Capabilities | undefined;
}

export const useShell = () => useOutletContext<ShellContext>();

const RANK: Record<Role, number> = { viewer: 0, executor: 1, admin: 2, superAdmin: 3 };

// True when the account's role is at least `min`.
export function hasRole(user: Pick<UserInfo, "role"> | undefined, min: Role): boolean {
  if (!user) return false;
  return (RANK[user.role] ?? -1) >= RANK[min];
}
