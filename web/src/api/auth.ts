// Signing in and out, the caller's account and the password change (dashboards and launcher).
import { api } from "./core";
import type { AuthMethods, LoginResponse, MessageResult, UserInfo } from "./types";

// Resolves with the signed-in account; an ApiError carries the refusal text
// ("Invalid credentials.", "No access to this project.", the rate-limit text).
export async function login(username: string, password: string): Promise<UserInfo> {
  const answer = await api.post<LoginResponse>("/api/auth/login", { username, password }, { quiet401: true });
  if (!answer.user) throw new Error("The sign-in answer carried no account.");
  return answer.user;
}

export const logout = () => api.post<string>("/api/auth/logout", undefined, { as: "text" });
// A 401 here is the normal "not signed in" and is not announced.
export const me = () => api.get<UserInfo>("/api/auth/me", { quiet401: true });
export const authMethods = () => api.get<AuthMethods>("/api/auth/methods");
export const changePassword = (old_password: string, new_password: string) =>
  api.post<MessageResult>("/api/auth/change-password", { old_password, new_password });

// Full-page navigations (the identity provider's redirects), not fetches.
export const SSO_START = "/api/auth/oidc/start";
export const SSO_LOGOUT = "/api/auth/oidc/logout";
