// The run console: the start form, the status of the last run, the queue and (below, in
// Schedules.tsx) the schedules. One run state per server: the status card shows whatever
// run the server reports, which may have been started by someone else.
import { useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { Link } from "react-router";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import * as runs from "../../api/runs";
import type { QueueEntry, RunStatusResponse, WorkflowInfo } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { DataTable, type Column } from "../../components/DataTable";
import { Dialog } from "../../components/Dialog";
import { Spinner } from "../../components/Spinner";
import { useToast } from "../../components/Toast";
import { usePolling } from "../../components/usePolling";
import { hasRole, useShell } from "../../layouts/shell";
import { duration, envLabel } from "../../components/format";
import { queueKind } from "./outcome";
import { runsKeys } from "../../api/keys/runs";

const ACTIVE = new Set(["running", "queued", "started"]);

export function useWorkflows() {
  return useQuery({ queryKey: runsKeys.workflows, queryFn: runs.listWorkflows, staleTime: 60_000 });
}

export function useEnvFiles(enabled: boolean) {
  return useQuery({ queryKey: runsKeys.envFiles, queryFn: runs.listEnvFiles, staleTime: 60_000, enabled });
}

// The run status, every 2 s while a run is active and every 15 s otherwise; shares its
// cache entry with the header's running badge.
export function useRunStatus() {
  const last = useRef<RunStatusResponse | undefined>(undefined);
  const q = usePolling(runsKeys.status, runs.getRunStatus, {
    intervalMs: () => (last.current && ACTIVE.has(last.current.status) ? 2000 : 15_000),
  });
  last.current = q.data;
  return q;
}

export const workflowName = (list: WorkflowInfo[] | undefined, id: string | null | undefined) =>
  id ? (list?.find((w) => w.id === id)?.name ?? id) : "—";

// ---------------------------------------------------------------- start form

// The dry run of the chosen workflow's variables: which can be read now, and from where.
function CheckSecrets({ workflow }: { workflow: string }) {
  const check = useMutation({ mutationFn: () => runs.resolveWorkflow(workflow) });
  const vars = (check.data?.steps ?? []).flatMap((s) => s.variables.map((v) => ({ step: s.index, ...v })));
  return (
    <div className="check-secrets">
      <button type="button" className="btn btn--small btn--ghost" onClick={() => check.mutate()} disabled={check.isPending || !workflow} data-testid="check-secrets">
        {check.isPending ? "Checking…" : "Check secrets"}
      </button>
      {check.isError && <CopyableError message={errorText(check.error)} testId="check-secrets-error" />}
      {check.data &&
        (vars.length === 0 ? (
          <p className="muted" data-testid="check-secrets-result">This workflow sets no variables.</p>
        ) : (
          <DataTable
            testId="check-secrets-result"
            rows={vars}
            rowKey={(v) => `${v.step}-${v.key}`}
            columns={[
              { key: "step", header: "Step" },
              { key: "key", header: "Variable", render: (v) => <span className="mono">{v.key}</span> },
              { key: "kind", header: "Kind" },
              { key: "source", header: "Source" },
              {
                key: "ok",
                header: "Readable",
                render: (v) => (v.ok ? <span className="state state--passed">yes</span> : <span className="state state--failed">{v.error ?? "no"}</span>),
              },
            ]}
          />
        ))}
    </div>
  );
}

function StepSummary({ workflow }: { workflow: WorkflowInfo | undefined }) {
  if (!workflow) return null;
  const n = workflow.steps.length;
  return (
    <p className="field__hint" data-testid="step-summary">
      {n} step{n === 1 ? "" : "s"}:{" "}
      {workflow.steps.map((s, i) => `${i + 1}. ${s.config || "default config"} · ${s.project || "all projects"}`).join("  ")}
    </p>
  );
}

function ProjectPicker({ config, value, onChange }: { config: string; value: string; onChange: (v: string) => void }) {
  const listing = useQuery({
    queryKey: runsKeys.projects(config),
    queryFn: () => runs.listProjects(config),
    enabled: config !== "",
    retry: false,
    refetchInterval: (q) => (q.state.data?.state === "pending" ? 15_000 : false),
  });
  if (!config) return null;
  const names = listing.data?.names;
  return (
    <label className="field">
      <span className="field__label">Project</span>
      {listing.isLoading ? (
        <Spinner label="Listing the config's projects…" />
      ) : names && names.length > 0 ? (
        <select value={value} onChange={(e) => onChange(e.target.value)} data-testid="start-project">
          <option value="">All projects</option>
          {names.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
      ) : (
        <input value={value} onChange={(e) => onChange(e.target.value)} placeholder="all projects" data-testid="start-project" />
      )}
      {listing.data?.state === "pending" && <span className="field__hint">still listing…</span>}
      {listing.isError && <CopyableError message={errorText(listing.error)} testId="projects-error" />}
    </label>
  );
}

export function StartForm() {
  const { user, capabilities } = useShell();
  const client = useQueryClient();
  const envOn = capabilities?.env_files_enabled ?? true;
  const workflows = useWorkflows();
  const envs = useEnvFiles(envOn);
  const restricted = (user.workflows?.length ?? 0) > 0;
  const [adhoc, setAdhoc] = useState(false);
  const [workflow, setWorkflow] = useState("");
  const [env, setEnv] = useState("");
  const [config, setConfig] = useState("");
  const [project, setProject] = useState("");
  const configs = useQuery({ queryKey: runsKeys.configs, queryFn: runs.listConfigs, enabled: adhoc, staleTime: 60_000 });

  const list = useMemo(() => workflows.data ?? [], [workflows.data]);
  useEffect(() => {
    if (!adhoc && !workflow && list.length > 0) setWorkflow(list[0].id);
  }, [adhoc, workflow, list]);

  const label = adhoc ? config || "Ad-hoc run" : workflowName(list, workflow);
  // The answer keeps the label of what was started: the form may change meanwhile.
  const start = useMutation({
    mutationFn: async () => ({ label, answer: await runs.startRun(adhoc ? { config, project, env } : { workflow, env }) }),
    onSettled: () => {
      void client.invalidateQueries({ queryKey: runsKeys.status });
      void client.invalidateQueries({ queryKey: runsKeys.queue });
    },
  });
  const answer = start.data?.answer;
  // Its note ("Smoke: started.") holds while that run is active; the status card tells the
  // end, so the note goes once the run state has been active and no longer is.
  const runState = useQuery({ queryKey: runsKeys.status, queryFn: runs.getRunStatus, enabled: false }).data?.status;
  const sawActive = useRef(false);
  const { reset } = start;
  useEffect(() => {
    if (!answer || answer.status === "error") sawActive.current = false;
    else if (runState && ACTIVE.has(runState)) sawActive.current = true;
    else if (sawActive.current) reset();
  }, [answer, runState, reset]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    start.mutate();
  };

  if (workflows.isLoading) return <section className="card"><Spinner label="Loading workflows…" /></section>;

  return (
    <section className="card home-card" aria-labelledby="start-title" data-testid="start-form">
      <h2 id="start-title" className="home-card__title">Start a run</h2>
      {workflows.isError && <CopyableError message={errorText(workflows.error)} retry={() => void workflows.refetch()} />}
      {!adhoc && list.length === 0 && !workflows.isError ? (
        <div className="notice" data-testid="no-workflows">
          <strong>No workflows yet.</strong>{" "}
          {hasRole(user, "admin") ? (
            <Link to="/settings/workflows">Create one under Settings › Workflows.</Link>
          ) : (
            "An admin can create one under Settings › Workflows."
          )}
        </div>
      ) : null}
      <form className="form" onSubmit={submit}>
        {!restricted && (
          <label className="field field--inline">
            <input type="checkbox" checked={adhoc} onChange={(e) => setAdhoc(e.target.checked)} data-testid="start-adhoc" />
            <span>Ad-hoc run (a config and project instead of a workflow)</span>
          </label>
        )}
        <div className="home-form-row">
          {adhoc ? (
            <>
              <label className="field">
                <span className="field__label">Config</span>
                <select value={config} onChange={(e) => { setConfig(e.target.value); setProject(""); }} data-testid="start-config">
                  <option value="">Choose a config…</option>
                  {(configs.data ?? []).map((c) => (
                    <option key={c} value={c}>
                      {c}
                    </option>
                  ))}
                </select>
              </label>
              <ProjectPicker config={config} value={project} onChange={setProject} />
            </>
          ) : (
            <label className="field">
              <span className="field__label">Workflow</span>
              <select value={workflow} onChange={(e) => setWorkflow(e.target.value)} data-testid="start-workflow" disabled={list.length === 0}>
                {list.map((w) => (
                  <option key={w.id} value={w.id}>
                    {w.name}
                  </option>
                ))}
              </select>
            </label>
          )}
          {envOn && (
            <label className="field">
              <span className="field__label">Environment</span>
              <select value={env} onChange={(e) => setEnv(e.target.value)} data-testid="start-env">
                <option value="">(default)</option>
                {(envs.data ?? []).filter((n) => n !== ".env").map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
            </label>
          )}
          <button
            type="submit"
            className="btn btn--primary home-form-row__submit"
            disabled={start.isPending || (adhoc ? !config : !workflow)}
            data-testid="start-run"
          >
            {start.isPending ? "Starting…" : "Start run"}
          </button>
        </div>
        {!adhoc && <StepSummary workflow={list.find((w) => w.id === workflow)} />}
      </form>
      {!adhoc && workflow && <CheckSecrets key={workflow} workflow={workflow} />}
      {start.isError && <CopyableError message={errorText(start.error)} testId="start-error" />}
      {answer && answer.status === "error" && <CopyableError message={answer.error} testId="start-error" />}
      {answer && answer.status !== "error" && (
        <p className="notice notice--ok" role="status" data-testid="start-result">
          {start.data?.label}: {answer.status}
          {answer.status === "queued" ? " (it starts when a slot is free)." : "."}
        </p>
      )}
    </section>
  );
}

// ---------------------------------------------------------------- status card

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

// The log of the last run (the server keeps only that one, and only once it ended).
function LogViewer({ text }: { text: string }) {
  const [find, setFind] = useState("");
  const [copied, setCopied] = useState(false);
  const lines = useMemo(() => text.split("\n"), [text]);
  const shown = find ? lines.filter((l) => l.toLowerCase().includes(find.toLowerCase())) : lines;
  return (
    <details className="log" data-testid="run-log">
      <summary>Log of the last run ({lines.length} lines)</summary>
      <div className="row log__tools">
        <input type="search" placeholder="Find in log" value={find} onChange={(e) => setFind(e.target.value)} aria-label="Find in log" />
        <button
          type="button"
          className="btn btn--small btn--ghost"
          onClick={() => void navigator.clipboard?.writeText(text).then(() => setCopied(true))}
        >
          {copied ? "Copied" : "Copy log"}
        </button>
      </div>
      <pre className="log__text">{shown.join("\n")}</pre>
    </details>
  );
}

// ---------------------------------------------------------------- queue

export function useQueue() {
  return usePolling(runsKeys.queue, runs.getQueue, { intervalMs: 3000 });
}

export function QueuePanel({ queue }: { queue: ReturnType<typeof useQueue> }) {
  const { user } = useShell();
  const canRun = hasRole(user, "executor");
  const client = useQueryClient();
  const workflows = useWorkflows();
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const done = (r: { message: string; success: boolean }) => {
    setMessage({ ok: r.success, text: r.message });
    void client.invalidateQueries({ queryKey: runsKeys.queue });
  };
  const failed = (e: unknown) => setMessage({ ok: false, text: errorText(e) });
  const cancel = useMutation({ mutationFn: runs.cancelQueued, onSuccess: done, onError: failed });
  const clear = useMutation({
    mutationFn: runs.clearQueue,
    onSuccess: (r) => {
      setConfirmClear(false);
      done(r);
    },
    onError: (e) => {
      setConfirmClear(false);
      failed(e);
    },
  });

  const rows = queue.data ?? [];
  const columns: Column<QueueEntry>[] = [
    { key: "kind", header: "Kind", value: (q) => queueKind(q) },
    { key: "workflow", header: "Workflow", value: (q) => (q.workflow ? workflowName(workflows.data, q.workflow) : (q.config ?? "—")) },
    { key: "env", header: "Env", value: (q) => envLabel(q.env) },
    {
      key: "status",
      header: "Status",
      render: (q) => <span className={`state state--${q.status}`}>{q.status}</span>,
      value: (q) => q.status,
    },
    { key: "elapsed", header: "Elapsed", value: (q) => (q.elapsed_secs != null ? (q.elapsed_secs < 60 ? `${q.elapsed_secs} s` : duration(q.elapsed_secs * 1000)) : "") },
    { key: "retry", header: "Retry", value: (q) => (q.retry_attempt ? `#${q.retry_attempt}` : "") },
  ];
  if (canRun) {
    columns.push({
      key: "actions",
      header: "",
      render: (q) =>
        q.status === "queued" ? (
          <button
            type="button"
            className="btn btn--small"
            disabled={cancel.isPending}
            onClick={(e) => {
              e.stopPropagation();
              cancel.mutate(q.id);
            }}
            data-testid="queue-cancel"
          >
            Cancel
          </button>
        ) : null,
    });
  }

  return (
    <section className="card home-card" aria-labelledby="queue-title" data-testid="queue-panel">
      <div className="row row--between">
        <h2 id="queue-title" className="home-card__title">Queue</h2>
        {canRun && rows.some((q) => q.status === "queued") && (
          <button type="button" className="btn btn--small btn--ghost" onClick={() => setConfirmClear(true)} data-testid="queue-clear">
            Clear queue
          </button>
        )}
      </div>
      {queue.isError && <CopyableError message={errorText(queue.error)} retry={() => void queue.refetch()} />}
      {message &&
        (message.ok ? (
          <p className="notice notice--ok" role="status" data-testid="queue-message">
            {message.text}
          </p>
        ) : (
          <CopyableError message={message.text} testId="queue-message" />
        ))}
      {queue.isLoading ? (
        <Spinner />
      ) : (
        <DataTable columns={columns} rows={rows} rowKey={(q) => q.id} testId="queue" empty="The queue is empty: nothing runs or waits." />
      )}
      <Dialog open={confirmClear} title="Clear the queue?" onClose={() => setConfirmClear(false)} locked={clear.isPending} testId="confirm-clear">
        <p>Every waiting run you may start is removed. Running runs go on. This cannot be undone.</p>
        <div className="row row--end">
          <button type="button" className="btn btn--ghost" onClick={() => setConfirmClear(false)}>
            Keep
          </button>
          <button type="button" className="btn btn--danger" onClick={() => clear.mutate()} disabled={clear.isPending} data-testid="confirm-clear-yes">
            {clear.isPending ? "Clearing…" : "Clear queue"}
          </button>
        </div>
      </Dialog>
    </section>
  );
}
