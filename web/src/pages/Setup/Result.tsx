// The wizard's last view: the projects and their ports while the server changes into the
// launcher or a dashboard; the page reloads once it has.
import { useEffect, useState } from "react";
import type { ModeInfo, SetupResult } from "../../api/types";
import { getMode } from "../../api/shell";
import { Spinner } from "../../components/Spinner";
import { sameHostUrl } from "../../session/paths";

const SWITCH_WAIT_MS = 30_000;

export function Result({ result, mode }: { result: SetupResult; mode: ModeInfo }) {
  const [late, setLate] = useState(false);
  useEffect(() => {
    const started = Date.now();
    let stopped = false;
    const tick = async () => {
      if (stopped) return;
      try {
        const m = await getMode();
        if (m.mode !== "setup") {
          window.location.replace("/");
          return;
        }
      } catch {
        // the wizard has stopped and the next server is not up yet
      }
      if (Date.now() - started > SWITCH_WAIT_MS) setLate(true);
      setTimeout(tick, 1000);
    };
    const timer = setTimeout(tick, 1000);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [mode.version]);
  return (
    <div className="form" data-testid="setup-result">
      <h1 className="auth-card__title">Setup is complete</h1>
      <ul className="result-list">
        {result.projects.map((p) => (
          <li key={p.name} data-testid="setup-result-project">
            <span className="result-list__name">{p.name}</span>
            <span className="mono">port {p.port}</span>
            {late ? (
              <a href={sameHostUrl(p.port)}>{sameHostUrl(p.port)}</a>
            ) : (
              <span className="muted">Starting…</span>
            )}
          </li>
        ))}
      </ul>
      {late ? (
        <p className="notice notice--warn" data-testid="setup-late">
          Nothing answers on this port yet. Open a project directly from the links above.
        </p>
      ) : (
        <Spinner label="Switching to the service…" testId="setup-switching" />
      )}
    </div>
  );
}
