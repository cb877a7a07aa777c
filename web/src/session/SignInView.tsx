// The sign-in view of dashboards and the launcher: the local form when the server allows
// passwords, the SSO button when it allows single sign-on (dashboards only: the identity
// provider's redirects land on /login, which the launcher does not serve).
import { useState, type FormEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { authMethods, login, SSO_START } from "../api/auth";
import type { UserInfo } from "../api/types";
import { CopyableError, errorText } from "../components/CopyableError";
import { Brand } from "./Brand";
import { authKeys } from "../api/keys/auth";

export const SSO_FAILED_TEXT = "Single sign-on failed. Try again, or sign in with a password.";

export interface SignInViewProps {
  onSignedIn: (user: UserInfo) => void;
  allowSso?: boolean;
  ssoError?: boolean;
  subtitle?: string | null;
}

export function SignInView({ onSignedIn, allowSso = true, ssoError = false, subtitle }: SignInViewProps) {
  const methods = useQuery({ queryKey: authKeys.methods, queryFn: authMethods, staleTime: 60_000, retry: false });
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const showSso = allowSso && methods.data?.sso === true;
  const showLocal = methods.data ? methods.data.local !== false || !showSso : true;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      onSignedIn(await login(username, password));
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  return (
    <main className="auth-page" data-testid="sign-in">
      <section className="auth-card" aria-labelledby="sign-in-title">
        <Brand className="auth-card__brand" />
        <h1 id="sign-in-title" className="auth-card__title">
          Sign in
        </h1>
        {subtitle && <p className="auth-card__subtitle">{subtitle}</p>}
        {ssoError && (
          <div className="notice notice--error" role="alert" data-testid="sso-error">
            {SSO_FAILED_TEXT}
          </div>
        )}
        {showLocal && (
          <form onSubmit={submit} className="form" aria-busy={busy}>
            <label className="field" htmlFor="sign-in-user">
              <span className="field__label">Username</span>
              <input
                id="sign-in-user"
                name="username"
                autoComplete="username"
                required
                autoFocus
                value={username}
                onChange={(e) => setUsername(e.target.value)}
                data-testid="sign-in-username"
              />
            </label>
            <label className="field" htmlFor="sign-in-password">
              <span className="field__label">Password</span>
              <input
                id="sign-in-password"
                name="password"
                type="password"
                autoComplete="current-password"
                required
                value={password}
                onChange={(e) => setPassword(e.target.value)}
                data-testid="sign-in-password"
              />
            </label>
            <CopyableError message={error} testId="sign-in-error" />
            <button type="submit" className="btn btn--primary btn--block" disabled={busy} data-testid="sign-in-submit">
              {busy ? "Signing in…" : "Sign in"}
            </button>
          </form>
        )}
        {showSso && (
          <>
            {showLocal && <div className="auth-card__or">or</div>}
            <a className="btn btn--block" href={SSO_START} data-testid="sso-button">
              Sign in with SSO
            </a>
          </>
        )}
      </section>
    </main>
  );
}
