// The status card of the run console: the one run state the server keeps, whoever started
// it; elapsed time ticking while it runs, and the log of the last run once it ended.
import { useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { useQueryClient } from "@tanstack/react-query";
import type { QueueEntry } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { Spinner } from "../../components/Spinner";
import { useToast } from "../../components/Toast";
import { hasRole, useShell } from "../../layouts/shell";
import { runsKeys } from "../../api/keys/runs";
import { ACTIVE, useRunStatus } from "./consoleQueries";
import { LogViewer } from "./LogViewer";

// Seconds since the active run began, counted each second. The server's elapsed_secs is
// cut down to whole seconds, so each answer bounds the start from above by its arrival less
// that count; counting from the earliest bound of the run keeps steps of one second between
// answers instead of jumping with each poll. The bounds of one run lie within a second of
// one another (plus the answers' travel); one two seconds later belongs to a new run.
function useTicking(active: boolean, base: number | null | undefined, receivedAt: number): number | null {
  const [origin, setOrigin] = useState<number | null>(null);
  const [now, setNow] = useState(Date.now());
  const bound = active && base != null ? receivedAt - base * 1000 : null;
  useEffect(() => {
    setOrigin((o) => (bound == null ? null : o == null || bound - o >= 2000 ? bound : Math.min(o, bound)));
  }, [bound]);
  useEffect(() => {
    if (!active) return;
    const t = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(t);
  }, [active]);
  if (base == null) return null;
  if (!active || origin == null) return base;
  return Math.max(base, Math.floor((now - origin) / 1000));
}

export function StatusCard({ queue }: { queue: QueueEntry[] | undefined }) {
  const { capabilities, user } = useShell();
  const status = useRunStatus();
  const client = useQueryClient();
  const toast = useToast();
  const s = status.data;
  const running = s?.status === "running";
  const elapsed = useTicking(running, s?.elapsed_secs, status.dataUpdatedAt);
  const previous = useRef<string | undefined>(undefined);

  useEffect(() => {
    const was = previous.current;
    previous.current = s?.status;
    if (was && ACTIVE.has(was) && s && !ACTIVE.has(s.status)) {
      void client.invalidateQueries({ queryKey: runsKeys.all });
      void client.invalidateQueries({ queryKey: runsKeys.queue });
      if (s.status === "finished") toast("Run finished.");
    }
  }, [s, client, toast]);

  const slots = capabilities?.max_concurrent_runs ?? 1;
  const busy = queue?.filter((q) => q.status === "running").length ?? 0;

  return (
    <section className="card home-card" aria-labelledby="status-title" data-testid="status-card">
      <div className="row row--between">
        <h2 id="status-title" className="home-card__title">Status</h2>
        {s?.at_capacity && (
          <span className="badge" data-testid="capacity">
            {Math.max(busy, slots)} of {slots} slot{slots === 1 ? "" : "s"} busy
          </span>
        )}
      </div>
      {status.isLoading && <Spinner />}
      {status.isError && <CopyableError message={errorText(status.error)} retry={() => void status.refetch()} />}
      {s && (
        <div aria-live="polite">
          <p className="home-status">
            <span className={`state state--${s.status}`} data-testid="run-state">
              {s.status}
            </span>
            {s.workflow_name && <span data-testid="run-workflow">{s.workflow_name}</span>}
            {s.env && <span className="muted">env {s.env}</span>}
            {running && elapsed != null && (
              <span className="muted" data-testid="run-elapsed">
                {elapsed} s elapsed
              </span>
            )}
            {s.status === "finished" && s.success != null && (
              <span className={s.success ? "badge badge--ok" : "badge badge--bad"}>{s.success ? "✓ passed" : "✗ failed"}</span>
            )}
          </p>
          {s.status === "idle" && (
            <p className="muted" data-testid="status-idle">
              No run since the server started.{hasRole(user, "executor") ? " Start one above." : " An executor or an admin can start one."}
            </p>
          )}
          {s.run_id && (
            <p>
              <Link className="btn btn--small" to={`/runs/${encodeURIComponent(s.run_id)}`} data-testid="open-run">
                Open run
              </Link>{" "}
              <span className="muted mono">{s.run_id}</span>
            </p>
          )}
          {s.error && <CopyableError message={s.error} testId="run-error" />}
          {s.log && <LogViewer text={s.log} />}
        </div>
      )}
    </section>
  );
}
