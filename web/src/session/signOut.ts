import { logout, SSO_LOGOUT } from "../api/auth";
import type { UserInfo } from "../api/types";

// Ends the session: accounts of the identity provider leave through its logout
// navigation; local accounts through the logout route, then a full load of `to` so no
// data of the old session stays in memory.
export async function signOut(user: UserInfo | undefined, to: string): Promise<void> {
  if (user?.auth_source === "sso") {
    window.location.href = SSO_LOGOUT;
    return;
  }
  try {
    await logout();
  } catch {
    // the cookie may already be gone; the next page is the signed-out one either way
  }
  window.location.assign(to);
}
