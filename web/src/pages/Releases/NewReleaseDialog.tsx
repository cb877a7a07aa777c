// The "New release" dialog: a name, one env, the workflows whose latest run in that env
// joins, and any extra runs of that env. Refusals are shown as the server words them.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { runsApi } from "../../api";
import type { Release } from "../../api/types";
import { ButtonRow } from "../../components/ButtonRow";
import { CopyableError } from "../../components/CopyableError";
import { Dialog } from "../../components/Dialog";
import { DEFAULT_ENV_FILTER, envLabel } from "../../components/format";
import { RunsPicker } from "../../components/RunPicker";
import { useReleases } from "../../components/useReleases";
import { useSubmit } from "../../components/useSubmit";
import { runsKeys } from "../../api/keys/runs";

export function NewReleaseDialog({ open, onClose, onCreated }: { open: boolean; onClose: () => void; onCreated: (r: Release) => void }) {
  const [name, setName] = useState("");
  const [env, setEnv] = useState("");
  const [workflowIds, setWorkflowIds] = useState<string[]>([]);
  const [runIds, setRunIds] = useState<string[]>([]);
  const { create } = useReleases();
  const envs = useQuery({ queryKey: runsKeys.windowEnvironments("365"), queryFn: () => runsApi.listRunEnvironments({ days: 365 }), enabled: open });
  const workflows = useQuery({ queryKey: runsKeys.windowWorkflows, queryFn: runsApi.listRunWorkflows, enabled: open });
  const runs = useQuery({
    queryKey: runsKeys.query({ env: env || DEFAULT_ENV_FILTER }),
    queryFn: () => runsApi.listRuns({ env: env || DEFAULT_ENV_FILTER }),
    enabled: open,
  });
  const envChoices = envs.data?.some((e) => e.env === "") ? envs.data : [{ env: "", runs: 0 }, ...(envs.data ?? [])];

  const save = useSubmit(() => create.mutateAsync({ name, env, workflowIds, runIds }), { onDone: (res) => onCreated(res.release) });
  const toggle = (list: string[], id: string, on: boolean) => (on ? [...list, id] : list.filter((x) => x !== id));

  return (
    <Dialog open={open} title="New release" onClose={onClose} locked={save.busy} testId="new-release">
      <form className="form" onSubmit={save.submit}>
        <label className="field">
          <span className="field__label">Name</span>
          <input value={name} onChange={(e) => setName(e.target.value)} maxLength={120} required data-testid="release-name" placeholder="2026.1 RC" />
        </label>
        <label className="field">
          <span className="field__label">Environment</span>
          <select
            value={env}
            onChange={(e) => {
              setEnv(e.target.value);
              setRunIds([]);
            }}
            data-testid="release-env"
          >
            {envChoices.map((x) => (
              <option key={x.env} value={x.env}>
                {envLabel(x.env)}
              </option>
            ))}
          </select>
        </label>
        <fieldset className="plain-fieldset">
          <legend className="field__label">Workflows whose latest run in this env joins</legend>
          {(workflows.data ?? []).length === 0 && <p className="muted">No workflow has stored runs.</p>}
          <div className="checks">
            {(workflows.data ?? [])
              .filter((w) => w.workflow !== "")
              .map((w) => (
                <label key={w.workflow} className="field field--inline">
                  <input
                    type="checkbox"
                    checked={workflowIds.includes(w.workflow)}
                    onChange={(e) => setWorkflowIds((l) => toggle(l, w.workflow, e.target.checked))}
                    data-testid={`release-workflow-${w.workflow_name || w.workflow}`}
                  />
                  <span>{w.workflow_name || w.workflow}</span>
                </label>
              ))}
          </div>
        </fieldset>
        <RunsPicker label="Extra runs of this env" runs={runs.data ?? []} value={runIds} onChange={setRunIds} testId="release-runs" />
        <CopyableError message={save.error} testId="new-release-error" />
        <ButtonRow label="Create draft" busyLabel="Creating…" busy={save.busy} disabled={name.trim() === ""} onCancel={onClose} testId="release-create" />
      </form>
    </Dialog>
  );
}
