// Keeping the server in shape: restart, installing browsers and dependencies with a live
// log, the archive of old runs, and the environment report.
import { useEffect, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { archiveInfo, cleanArchive, installDependencies, installStatus, reinstallBrowsers, restart } from "../../api/admin";
import { getDependencies } from "../../api/runs";
import { getHealth } from "../../api/shell";
import { ButtonRow } from "../../components/ButtonRow";
import { CopyableError, errorText } from "../../components/CopyableError";
import { Dialog } from "../../components/Dialog";
import { EnvironmentReport, formatBytes } from "../../components/EnvironmentReport";
import { Spinner } from "../../components/Spinner";
import { TaskLog, useTaskStatus } from "../../components/TaskLog";
import { useToast } from "../../components/Toast";
import { useSubmit } from "../../components/useSubmit";
import { hasRole, useShell } from "../../layouts/shell";
import { adminKeys } from "../../api/keys/admin";
import { runsKeys } from "../../api/keys/runs";

// Waits until the restarted server answers again: its uptime starts from zero.
async function waitForRestart(before: number, signal: { stop: boolean }): Promise<void> {
  const started = Date.now();
  let wentDown = false;
  for (;;) {
    if (signal.stop) return;
    await new Promise((r) => setTimeout(r, 1000));
    try {
      const h = await fetch("/api/health", { cache: "no-store" }).then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status)))));
      const elapsed = (Date.now() - started) / 1000;
      if (wentDown || h.uptime_s < before + elapsed - 1) return;
    } catch {
      wentDown = true;
    }
  }
}

function Restart() {
  const client = useQueryClient();
  const toast = useToast();
  const [confirm, setConfirm] = useState(false);
  const [phase, setPhase] = useState<"idle" | "reconnecting" | "back">("idle");
  const stop = useRef({ stop: false });
  useEffect(() => () => {
    stop.current.stop = true;
  }, []);
  const go = useSubmit(
    async () => {
      const before = (await getHealth()).uptime_s;
      const answer = await restart();
      setConfirm(false);
      setPhase("reconnecting");
      toast(answer.message);
      await waitForRestart(before, stop.current);
    },
    {
      onDone: () => {
        setPhase("back");
        void client.invalidateQueries();
      },
      onFail: () => setPhase("idle"),
    },
  );
  return (
    <div className="card" data-testid="maint-restart">
      <h2>Restart</h2>
      <p className="muted">Restarts the server process: every project dashboard it serves is away for a few seconds, and runs in progress end.</p>
      {phase === "reconnecting" && <p className="notice notice--warn" data-testid="restart-status"><Spinner label="Restarting… reconnecting" /></p>}
      {phase === "back" && <p className="notice notice--ok" data-testid="restart-status">The server is back.</p>}
      <CopyableError message={go.error} testId="restart-error" />
      <button type="button" className="btn btn--danger" onClick={() => setConfirm(true)} disabled={go.busy} data-testid="restart-open">Restart the server</button>
      <Dialog open={confirm} title="Restart the server?" onClose={() => setConfirm(false)} locked={go.busy} testId="restart-dialog">
        <div className="form">
          <p>Every dashboard of this server restarts, and running runs are stopped. The page reconnects by itself.</p>
          <ButtonRow label="Restart" busy={go.busy} tone="danger" onAction={go.run} onCancel={() => setConfirm(false)} testId="restart-confirm" />
        </div>
      </Dialog>
    </div>
  );
}

function Installers() {
  const { capabilities } = useShell();
  const toast = useToast();
  const [fast, setFast] = useState(false);
  const status = useTaskStatus(adminKeys.installStatus, installStatus, fast);
  const deps = useQuery({ queryKey: runsKeys.dependencies, queryFn: getDependencies, retry: false });
  const running = status.data?.status === "running";
  useEffect(() => {
    if (running) setFast(true);
    else if (status.data) {
      setFast(false);
      void deps.refetch();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [running]);
  const start = useMutation({
    mutationFn: (what: "browsers" | "dependencies") => (what === "browsers" ? reinstallBrowsers() : installDependencies()),
    onSuccess: (a) => {
      toast(a.message);
      setFast(true);
      void status.refetch();
    },
  });
  const label = capabilities?.dependency_install_label ?? deps.data?.install_label ?? "npm install";
  return (
    <div className="card" data-testid="maint-install">
      <h2>Browsers and dependencies</h2>
      {deps.data && (
        <p className={deps.data.installed ? "notice notice--ok" : "notice notice--warn"} data-testid="deps-status">
          {deps.data.installed ? "✓ Dependencies are installed." : "✗ Dependencies are missing."}{deps.data.message ? ` ${deps.data.message}` : ""}
        </p>
      )}
      <div className="row">
        <button type="button" className="btn" onClick={() => start.mutate("dependencies")} disabled={start.isPending || running} data-testid="install-deps">
          Install dependencies ({label})
        </button>
        <button type="button" className="btn" onClick={() => start.mutate("browsers")} disabled={start.isPending || running} data-testid="install-browsers">
          Install browsers
        </button>
      </div>
      <CopyableError message={start.error ? errorText(start.error) : null} testId="install-error" />
      <TaskLog status={status.data} testId="install-log" />
    </div>
  );
}

function Archive() {
  const client = useQueryClient();
  const info = useQuery({ queryKey: adminKeys.archive, queryFn: archiveInfo, retry: false });
  const [confirm, setConfirm] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const clean = useSubmit(
    () => {
      setResult(null);
      return cleanArchive();
    },
    {
      onDone: (a) => {
        setResult(a.message);
        setConfirm(false);
        void client.invalidateQueries({ queryKey: adminKeys.archive });
      },
      onFail: () => setConfirm(false),
    },
  );
  return (
    <div className="card" data-testid="maint-archive">
      <h2>Archive</h2>
      {info.isPending ? <Spinner /> : info.error ? <CopyableError message={errorText(info.error)} retry={() => void info.refetch()} /> : (
        <p>{info.data.files} archived run(s), {formatBytes(info.data.bytes)}; {info.data.retention_days ? `kept ${info.data.retention_days} days` : "kept until removed (archive retention is off)"}.</p>
      )}
      {result !== null && <p className="notice notice--ok" data-testid="archive-result">{result}</p>}
      <CopyableError message={clean.error} testId="archive-error" />
      <button type="button" className="btn" onClick={() => setConfirm(true)} disabled={clean.busy} data-testid="archive-clean">Clean the archive</button>
      <Dialog open={confirm} title="Clean the archive?" onClose={() => setConfirm(false)} locked={clean.busy} testId="archive-dialog">
        <div className="form">
          <p>Archived runs older than the archive retention are deleted for good.</p>
          <ButtonRow label="Clean" busy={clean.busy} tone="danger" onAction={clean.run} onCancel={() => setConfirm(false)} testId="archive-confirm" />
        </div>
      </Dialog>
    </div>
  );
}

export default function Maintenance() {
  const { user } = useShell();
  return (
    <div className="stack" data-testid="settings-maintenance">
      <Installers />
      <Archive />
      {hasRole(user, "superAdmin") && <Restart />}
      <EnvironmentReport />
    </div>
  );
}
