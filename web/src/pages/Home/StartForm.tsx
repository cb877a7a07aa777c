// The start form of the run console: a workflow (or, unless the account is held to a list
// of workflows, an ad-hoc config and project) and an env file. The note of what was
// started holds while that run is active.
import { useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { Link } from "react-router";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import * as runs from "../../api/runs";
import type { WorkflowInfo } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { Spinner } from "../../components/Spinner";
import { hasRole, useShell } from "../../layouts/shell";
import { runsKeys } from "../../api/keys/runs";
import { CheckSecrets } from "./CheckSecrets";
import { ACTIVE, useWorkflows, workflowName } from "./consoleQueries";
import { EnvPicker } from "./EnvPicker";
import { ProjectPicker } from "./ProjectPicker";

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

export function StartForm() {
  const { user } = useShell();
  const client = useQueryClient();
  const workflows = useWorkflows();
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
          <EnvPicker value={env} onChange={setEnv} testId="start-env" />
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
