// The wizard's first view: the one-time setup token the server printed at its start.
import { useState, type FormEvent } from "react";
import { validatePath } from "../../api/setup";
import { CopyableError, errorText } from "../../components/CopyableError";

export function TokenStep({ onToken }: { onToken: (t: string) => void }) {
  const [token, setToken] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      // An empty path check proves the token without changing anything.
      await validatePath(token.trim(), "");
      onToken(token.trim());
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  return (
    <form className="form" onSubmit={submit} data-testid="setup-token-step">
      <h1 className="auth-card__title">Set up ombrix</h1>
      <p className="muted">
        Enter the one-time setup token. The server printed it in its console when it started ("Setup token: …").
      </p>
      <label className="field" htmlFor="setup-token">
        <span className="field__label">Setup token</span>
        <input id="setup-token" className="mono" required autoFocus autoComplete="off" spellCheck={false}
          value={token} onChange={(e) => setToken(e.target.value)} data-testid="setup-token" />
      </label>
      <CopyableError message={error} testId="setup-token-error" />
      <button type="submit" className="btn btn--primary btn--block" disabled={busy} data-testid="setup-token-submit">
        {busy ? "Checking…" : "Continue"}
      </button>
    </form>
  );
}
