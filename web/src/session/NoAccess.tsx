// The screen for a signed-in account that this project's whitelist refuses.
import { NO_ACCESS_TEXT } from "../api/core";
import { Brand } from "./Brand";

export function NoAccess({ launcherUrl, onSignOut }: { launcherUrl: string | null; onSignOut: () => void }) {
  return (
    <main className="auth-page" data-testid="no-access">
      <section className="auth-card">
        <Brand className="auth-card__brand" />
        <h1 className="auth-card__title">{NO_ACCESS_TEXT}</h1>
        <p className="muted">Your account is signed in, but it is not allowed on this project. Ask an administrator to add it.</p>
        <div className="row">
          {launcherUrl && (
            <a className="btn" href={launcherUrl} data-testid="no-access-launcher">
              Back to the launcher
            </a>
          )}
          <button type="button" className="btn btn--primary" onClick={onSignOut} data-testid="no-access-sign-out">
            Sign out
          </button>
        </div>
      </section>
    </main>
  );
}
