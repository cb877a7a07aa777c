// Workflows: named lists of steps with variables, run options and webhook tokens. A
// stored secret comes back as the mask and is sent back as the mask only under a key the
// workflow already has (the server then keeps it); a new secret is always typed. Deleting
// a workflow that has stored runs disables it instead, as the server answers.
import { useState, type FormEvent } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import {
  createWorkflow, deleteWorkflow, generateWebhook, getNotifications, listWorkflows,
  revokeWebhook, updateWorkflow, vaultFields,
} from "../../api/admin";
import { listConfigs, listProjects, resolveWorkflow } from "../../api/runs";
import { JsonReporterWarning } from "../../components/JsonReporterWarning";
import { SECRET_MASK, type WorkflowResolution, type EnvVar, type VarKind, type Workflow, type WorkflowInput, type WorkflowStep } from "../../api/types";
import { ButtonRow } from "../../components/ButtonRow";
import { CopyableError, errorText } from "../../components/CopyableError";
import { DataTable, type Column } from "../../components/DataTable";
import { Dialog } from "../../components/Dialog";
import { EmptyState } from "../../components/PageHeader";
import { SecretField } from "../../components/SecretField";
import { Spinner } from "../../components/Spinner";
import { useToast } from "../../components/Toast";
import { useSubmit } from "../../components/useSubmit";
import { adminKeys } from "../../api/keys/admin";
import { runsKeys } from "../../api/keys/runs";

const KINDS: VarKind[] = ["plain", "secret", "env", "vault"];
const kindOf = (v: EnvVar): VarKind => v.kind ?? (v.secret ? "secret" : "plain");

// The secret variables whose mask would be stored literally: on create, or under a key
// the stored list (the workflow's, or the step's) does not have.
export function literalMasks(vars: EnvVar[], stored: EnvVar[] | undefined | null): string[] {
  const known = new Set((stored ?? []).filter((v) => kindOf(v) === "secret").map((v) => v.key));
  return vars.filter((v) => kindOf(v) === "secret" && v.value === SECRET_MASK && !known.has(v.key)).map((v) => v.key);
}

// A vault reference "vault://<path>#<field>", with the fields the server finds at the path
// offered as it is typed.
function VaultValue({ id, value, onChange }: { id: string; value: string; onChange: (v: string) => void }) {
  const path = /^vault:\/\/([^#]+)/.exec(value)?.[1] ?? "";
  const fields = useQuery({ queryKey: adminKeys.vaultFields(path), queryFn: () => vaultFields(path), enabled: path !== "", retry: false, staleTime: 60_000 });
  return (
    <label className="field field--inline">
      <span className="field__label">Reference</span>
      <input list={`${id}-fields`} value={value} placeholder="vault://path#field" onChange={(e) => onChange(e.target.value)} data-testid={id} />
      <datalist id={`${id}-fields`}>{(fields.data ?? []).map((f) => <option key={f} value={`vault://${path}#${f}`} />)}</datalist>
    </label>
  );
}

function VarRows({ vars, onChange, stored, testId }: { vars: EnvVar[]; onChange: (v: EnvVar[]) => void; stored: EnvVar[] | undefined; testId: string }) {
  const at = (i: number, p: Partial<EnvVar>) => onChange(vars.map((v, j) => (j === i ? { ...v, ...p } : v)));
  const storedKeys = new Set((stored ?? []).map((v) => v.key));
  return (
    <div className="var-rows" data-testid={testId}>
      {vars.length === 0 && <p className="muted">No variables.</p>}
      {vars.map((v, i) => {
        const kind = kindOf(v);
        return (
          <div key={i} className="var-row" data-testid={`${testId}-${i}`}>
            <label className="field field--inline">
              <span className="field__label">Key</span>
              <input value={v.key} onChange={(e) => at(i, { key: e.target.value })} data-testid={`${testId}-${i}-key`} />
            </label>
            <label className="field field--inline">
              <span className="field__label">Kind</span>
              <select value={kind} onChange={(e) => at(i, { kind: e.target.value as VarKind, secret: undefined, value: "" })} data-testid={`${testId}-${i}-kind`}>
                {KINDS.map((k) => <option key={k} value={k}>{k}</option>)}
              </select>
            </label>
            {kind === "secret" ? (
              <SecretField key={`${kind}-${storedKeys.has(v.key)}`} id={`${testId}-${i}-value`} label="Value" value={v.value}
                onChange={(value) => at(i, { value })} />
            ) : kind === "vault" ? (
              <VaultValue id={`${testId}-${i}-value`} value={v.value} onChange={(value) => at(i, { value })} />
            ) : (
              <label className="field field--inline">
                <span className="field__label">{kind === "env" ? "Server variable" : "Value"}</span>
                <input value={v.value} onChange={(e) => at(i, { value: e.target.value })} data-testid={`${testId}-${i}-value`} />
              </label>
            )}
            <button type="button" className="btn btn--small btn--ghost" aria-label={`Remove variable ${v.key}`} onClick={() => onChange(vars.filter((_, j) => j !== i))}>Remove</button>
          </div>
        );
      })}
      <button type="button" className="btn btn--small" onClick={() => onChange([...vars, { key: "", value: "", kind: "plain" }])} data-testid={`${testId}-add`}>
        Add variable
      </button>
    </div>
  );
}

function StepRow({ step, index, configs, onChange, onRemove, storedVars }: {
  step: WorkflowStep; index: number; configs: string[]; onChange: (s: WorkflowStep) => void; onRemove: () => void; storedVars: EnvVar[] | undefined;
}) {
  const [showVars, setShowVars] = useState((step.env_vars ?? []).length > 0);
  const projects = useQuery({
    queryKey: runsKeys.configProjects(step.config),
    queryFn: () => listProjects(step.config),
    enabled: step.config !== "",
    retry: false,
    staleTime: 60_000,
  });
  const listId = `wf-step-${index}-projects`;
  return (
    <div className="step-row" data-testid={`wf-step-${index}`}>
      <span className="step-row__num">{index + 1}</span>
      <label className="field field--inline">
        <span className="field__label">Config</span>
        <input list="wf-configs" value={step.config} onChange={(e) => onChange({ ...step, config: e.target.value })} data-testid={`wf-step-${index}-config`} />
      </label>
      <label className="field field--inline">
        <span className="field__label">Project{projects.isFetching ? " (listing…)" : ""}</span>
        <input list={listId} value={step.project} onChange={(e) => onChange({ ...step, project: e.target.value })} data-testid={`wf-step-${index}-project`} />
        <datalist id={listId}>{(projects.data?.names ?? []).map((n) => <option key={n} value={n} />)}</datalist>
      </label>
      <label className="field field--inline">
        <span className="field__label">Grep</span>
        <input value={step.grep ?? ""} placeholder="@smoke" onChange={(e) => onChange({ ...step, grep: e.target.value || undefined })} data-testid={`wf-step-${index}-grep`} />
      </label>
      <button type="button" className="btn btn--small btn--ghost" onClick={() => setShowVars((x) => !x)} aria-expanded={showVars} data-testid={`wf-step-${index}-vars-toggle`}>
        Step variables ({(step.env_vars ?? []).length})
      </button>
      <button type="button" className="btn btn--small btn--ghost" onClick={onRemove} aria-label={`Remove step ${index + 1}`}>Remove</button>
      {configs.length === 0 && index === 0 && <span className="field__hint">No config files were found in the project.</span>}
      {projects.data?.jsonReporter === false && <JsonReporterWarning configs={[step.config]} testId={`wf-step-${index}-json-warning`} />}
      {showVars && (
        <div className="step-row__vars">
          <VarRows vars={step.env_vars ?? []} stored={storedVars} testId={`wf-step-${index}-var`}
            onChange={(v) => onChange({ ...step, env_vars: v.length ? v : undefined })} />
        </div>
      )}
    </div>
  );
}

const emptyInput = (): WorkflowInput => ({
  name: "", steps: [{ config: "", project: "" }], env_vars: [], auto_rerun_failed: 0, stop_on_failure: true,
  xray_push: false, xray_test_plan_key: "", xray_test_environment: "", rp_push: false, notify_on: "never", notify_channels: [],
});

function toInput(w: Workflow): WorkflowInput {
  return {
    name: w.name, steps: structuredClone(w.steps), env_vars: structuredClone(w.env_vars ?? []), auto_rerun_failed: w.auto_rerun_failed,
    stop_on_failure: w.stop_on_failure, xray_push: w.xray_push, xray_test_plan_key: w.xray_test_plan_key ?? "",
    xray_test_environment: w.xray_test_environment ?? "", rp_push: w.rp_push, notify_on: w.notify_on ?? "never",
    notify_channels: w.notify_channels ?? [], enabled: w.enabled,
  };
}

function WorkflowDialog({ stored, onClose }: { stored: Workflow | null; onClose: () => void }) {
  const client = useQueryClient();
  const toast = useToast();
  const [d, setD] = useState<WorkflowInput>(() => (stored ? toInput(stored) : emptyInput()));
  const set = (p: Partial<WorkflowInput>) => setD((x) => ({ ...x, ...p }));
  const configs = useQuery({ queryKey: runsKeys.configs, queryFn: listConfigs, retry: false, staleTime: 60_000 });
  const channels = useQuery({ queryKey: adminKeys.notifications, queryFn: getNotifications, retry: false });
  const save = useSubmit(() => (stored ? updateWorkflow(stored.id, d) : createWorkflow(d)), {
    onDone: (a) => {
      toast(a.message);
      void client.invalidateQueries({ queryKey: adminKeys.workflows });
      onClose();
    },
  });
  const submit = (e: FormEvent) => {
    const literal = [
      ...literalMasks(d.env_vars ?? [], stored?.env_vars),
      // A step keeps its stored secrets only where it still stands at the same place.
      ...d.steps.flatMap((st, i) => literalMasks(st.env_vars ?? [], stored?.steps[i]?.env_vars).map((k) => `${k} (step ${i + 1})`)),
    ];
    if (literal.length > 0) {
      e.preventDefault();
      save.setError(`Type the value of ${literal.join(", ")}: a new or renamed secret has no stored value to keep.`);
      return;
    }
    save.submit(e);
  };
  const steps = d.steps;
  return (
    <Dialog open title={stored ? `Edit workflow ${stored.name}` : "New workflow"} onClose={onClose} locked={save.busy} testId="workflow-dialog">
      <form className="form" onSubmit={submit}>
        <datalist id="wf-configs">{(configs.data ?? []).map((c) => <option key={c} value={c} />)}</datalist>
        <label className="field" htmlFor="wf-name">
          <span className="field__label">Name</span>
          <input id="wf-name" value={d.name} onChange={(e) => set({ name: e.target.value })} data-testid="wf-name" />
        </label>
        {stored && (
          <label className="choice">
            <input type="checkbox" checked={d.enabled ?? false} onChange={(e) => set({ enabled: e.target.checked })} data-testid="wf-enabled" />
            Enabled
          </label>
        )}
        <fieldset className="plain-fieldset">
          <legend className="field__label">Steps (run in order)</legend>
          {steps.map((s, i) => (
            <StepRow key={i} step={s} index={i} configs={configs.data ?? []} storedVars={stored?.steps[i]?.env_vars ?? undefined}
              onChange={(ns) => set({ steps: steps.map((x, j) => (j === i ? ns : x)) })}
              onRemove={() => set({ steps: steps.filter((_, j) => j !== i) })} />
          ))}
          <button type="button" className="btn btn--small" onClick={() => set({ steps: [...steps, { config: steps.at(-1)?.config ?? "", project: "" }] })} data-testid="wf-add-step">
            Add step
          </button>
        </fieldset>
        <fieldset className="plain-fieldset">
          <legend className="field__label">Variables</legend>
          <VarRows vars={d.env_vars ?? []} onChange={(v) => set({ env_vars: v })} stored={stored?.env_vars} testId="wf-var" />
        </fieldset>
        <div className="grid-2">
          <label className="field">
            <span className="field__label">Re-run failed tests (0–10 times)</span>
            <input type="number" min={0} max={10} value={d.auto_rerun_failed} onChange={(e) => set({ auto_rerun_failed: Number(e.target.value) })} data-testid="wf-rerun" />
          </label>
          <label className="field">
            <span className="field__label">Notify</span>
            <select value={d.notify_on} onChange={(e) => set({ notify_on: e.target.value })} data-testid="wf-notify-on">
              <option value="never">never</option>
              <option value="failure">on failure</option>
              <option value="always">always</option>
            </select>
          </label>
        </div>
        <label className="choice">
          <input type="checkbox" checked={d.stop_on_failure} onChange={(e) => set({ stop_on_failure: e.target.checked })} /> Stop at the first failing step
        </label>
        {d.notify_on !== "never" && (
          <fieldset className="plain-fieldset">
            <legend className="field__label">Channels (none ticked: every enabled channel)</legend>
            <div className="checks">
              {(channels.data?.channels ?? []).map((c) => (
                <label key={c.id} className="choice">
                  <input type="checkbox" checked={d.notify_channels?.includes(c.id) ?? false}
                    onChange={(e) => set({ notify_channels: e.target.checked ? [...(d.notify_channels ?? []), c.id] : (d.notify_channels ?? []).filter((x) => x !== c.id) })} />
                  {c.label}
                </label>
              ))}
              {(channels.data?.channels ?? []).length === 0 && <span className="muted">No notification channels are set up.</span>}
            </div>
          </fieldset>
        )}
        <div className="grid-2">
          <label className="choice"><input type="checkbox" checked={d.xray_push} onChange={(e) => set({ xray_push: e.target.checked })} /> Push results to Xray</label>
          <label className="choice"><input type="checkbox" checked={d.rp_push} onChange={(e) => set({ rp_push: e.target.checked })} /> Push results to ReportPortal</label>
        </div>
        {d.xray_push && (
          <div className="grid-2">
            <label className="field"><span className="field__label">Xray test plan key</span>
              <input value={d.xray_test_plan_key ?? ""} onChange={(e) => set({ xray_test_plan_key: e.target.value })} /></label>
            <label className="field"><span className="field__label">Xray test environment</span>
              <input value={d.xray_test_environment ?? ""} onChange={(e) => set({ xray_test_environment: e.target.value })} /></label>
          </div>
        )}
        <CopyableError message={save.error} testId="wf-error" />
        <ButtonRow label={stored ? "Save" : "Create workflow"} busyLabel="Saving…" busy={save.busy} onCancel={onClose} testId="wf-submit" />
      </form>
    </Dialog>
  );
}

function TokenDialog({ workflow, token, onClose }: { workflow: Workflow; token: string; onClose: () => void }) {
  const [copied, setCopied] = useState(false);
  const url = `${window.location.origin}/api/webhook/workflows/${encodeURIComponent(workflow.id)}/run`;
  const example = `curl -X POST -H "Authorization: Bearer ${token}" -H "Content-Type: application/json" -d '{}' ${url}`;
  return (
    <Dialog open title={`Webhook token for ${workflow.name}`} onClose={onClose} testId="token-dialog">
      <div className="form">
        <p className="notice notice--warn">Copy it now: it is shown this once and cannot be read back.</p>
        <div className="row">
          <code className="code-block mono" data-testid="webhook-token">{token}</code>
          <button type="button" className="btn btn--small" onClick={() => void navigator.clipboard?.writeText(token).then(() => setCopied(true))} data-testid="webhook-token-copy">
            {copied ? "Copied" : "Copy"}
          </button>
        </div>
        <span className="field__label">Start the workflow from another system</span>
        <pre className="code-block" data-testid="webhook-example">{example}</pre>
        <ButtonRow label="Done" onAction={onClose} />
      </div>
    </Dialog>
  );
}

function DryRunView({ result }: { result: WorkflowResolution }) {
  return (
    <div className="card card--inner" data-testid="dry-run">
      <h3>Dry run of {result.workflow}</h3>
      {result.steps.map((s) => (
        <div key={s.index}>
          <p className="muted">Step {s.index} · {s.project}</p>
          {s.variables.length === 0 ? <p className="muted">No variables.</p> : (
            <table className="table">
              <thead><tr><th scope="col">Variable</th><th scope="col">Kind</th><th scope="col">Source</th><th scope="col">Result</th></tr></thead>
              <tbody>
                {s.variables.map((v) => (
                  <tr key={v.key} data-testid={`dry-run-var-${v.key}`}>
                    <td className="mono">{v.key}</td>
                    <td data-testid="dry-run-kind">{v.kind}</td>
                    <td>{v.source}{v.overrides_workflow ? " (overrides the workflow)" : ""}</td>
                    <td data-testid="dry-run-result">{v.ok ? "✓ ok" : `✗ ${v.error ?? "failed"}`}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      ))}
    </div>
  );
}

export default function Workflows() {
  const client = useQueryClient();
  const toast = useToast();
  const list = useQuery({ queryKey: adminKeys.workflows, queryFn: listWorkflows, retry: false });
  const [editing, setEditing] = useState<{ w: Workflow | null; n: number } | null>(null);
  const [token, setToken] = useState<{ w: Workflow; token: string } | null>(null);
  const [confirm, setConfirm] = useState<{ w: Workflow; action: "delete" | "revoke" } | null>(null);
  const [outcome, setOutcome] = useState<string | null>(null);
  const [dry, setDry] = useState<WorkflowResolution | null>(null);
  const refresh = () => void client.invalidateQueries({ queryKey: adminKeys.workflows });
  const webhook = useMutation({
    mutationFn: (w: Workflow) => generateWebhook(w.id).then((a) => ({ w, a })),
    onSuccess: ({ w, a }) => {
      setToken({ w, token: a.token });
      refresh();
    },
  });
  // Runs only from the open confirmation, so `confirm` is set.
  const act = useSubmit(() => (confirm!.action === "delete" ? deleteWorkflow(confirm!.w.id) : revokeWebhook(confirm!.w.id)), {
    onDone: (a) => {
      setOutcome(a.message);
      toast(a.message);
      setConfirm(null);
      refresh();
    },
  });
  const check = useMutation({ mutationFn: (w: Workflow) => resolveWorkflow(w.id), onSuccess: setDry });
  const busy = webhook.isPending || act.busy || check.isPending;
  const columns: Column<Workflow>[] = [
    { key: "name", header: "Workflow", sortable: true, render: (w) => <strong>{w.name}</strong> },
    {
      key: "enabled", header: "State", value: (w) => (w.enabled ? "enabled" : "disabled"),
      render: (w) => <span className={w.enabled ? "badge badge--ok" : "badge badge--off"} data-testid={`wf-state-${w.name}`}>{w.enabled ? "enabled" : "disabled"}</span>,
    },
    { key: "steps", header: "Steps", value: (w) => w.steps.length, render: (w) => w.steps.map((s) => `${s.project}${s.grep ? ` · ${s.grep}` : ""}`).join(" → ") || "—" },
    { key: "vars", header: "Variables", value: (w) => (w.env_vars ?? []).length },
    { key: "webhook", header: "Webhook", value: (w) => (w.webhook_token_hash ? "set" : "none"), render: (w) => (w.webhook_token_hash ? <span data-testid={`wf-webhook-${w.name}`}>token set</span> : "none") },
    {
      key: "actions", header: "", render: (w) => (
        <div className="row row--end">
          <button type="button" className="btn btn--small" disabled={busy} onClick={() => setEditing({ w, n: Date.now() })} data-testid={`wf-edit-${w.name}`}>Edit</button>
          <button type="button" className="btn btn--small" disabled={busy} onClick={() => check.mutate(w)} data-testid={`wf-dry-${w.name}`}>Dry run</button>
          <button type="button" className="btn btn--small" disabled={busy} onClick={() => webhook.mutate(w)} data-testid={`wf-token-${w.name}`}>Generate webhook</button>
          {w.webhook_token_hash && (
            <button type="button" className="btn btn--small btn--ghost" disabled={busy} onClick={() => setConfirm({ w, action: "revoke" })}>Revoke</button>
          )}
          <button type="button" className="btn btn--small btn--ghost" disabled={busy} onClick={() => setConfirm({ w, action: "delete" })} data-testid={`wf-delete-${w.name}`}>Delete</button>
        </div>
      ),
    },
  ];
  const actionError = webhook.error ?? check.error;
  return (
    <div className="card" data-testid="settings-workflows">
      <div className="row row--between">
        <h2>Workflows</h2>
        <button type="button" className="btn btn--primary" onClick={() => setEditing({ w: null, n: Date.now() })} data-testid="wf-new">New workflow</button>
      </div>
      {outcome && <p className="notice notice--ok" role="status" data-testid="wf-outcome">{outcome}</p>}
      <CopyableError message={actionError ? errorText(actionError) : null} testId="wf-action-error" />
      {list.isPending ? <Spinner label="Loading workflows…" /> : list.error ? (
        <CopyableError message={errorText(list.error)} retry={() => void list.refetch()} />
      ) : list.data.length === 0 ? (
        <EmptyState title="No workflows yet">A workflow names the steps of a run; create one to start runs by name, on a schedule or from a webhook.</EmptyState>
      ) : (
        <DataTable columns={columns} rows={list.data} rowKey={(w) => w.id} testId="workflows-table" />
      )}
      {check.isPending && <Spinner label="Resolving variables…" />}
      {dry && <DryRunView result={dry} />}
      {editing && <WorkflowDialog key={editing.n} stored={editing.w} onClose={() => setEditing(null)} />}
      {token && (
        <TokenDialog workflow={token.w} token={token.token}
          onClose={() => {
            // The button that asked was disabled while the token was made, so the dialog
            // has no opener to return to: focus goes back to the workflow's row.
            setToken(null);
            requestAnimationFrame(() => document.querySelector<HTMLElement>(`[data-testid="wf-token-${CSS.escape(token.w.name)}"]`)?.focus());
          }} />
      )}
      <Dialog open={confirm !== null} title={confirm?.action === "delete" ? `Delete ${confirm?.w.name}?` : `Revoke the webhook token of ${confirm?.w.name}?`}
        onClose={() => setConfirm(null)} locked={act.busy} testId="wf-confirm">
        <div className="form">
          <p>{confirm?.action === "delete"
            ? "A workflow that has stored runs is disabled instead, so its history stays readable. Otherwise it is removed for good."
            : "Systems that call the webhook with this token are refused from now on."}</p>
          <CopyableError message={act.error} testId="wf-confirm-error" />
          <ButtonRow label={confirm?.action === "delete" ? "Delete" : "Revoke"} busyLabel="Working…" busy={act.busy} tone="danger"
            onAction={act.run} onCancel={() => setConfirm(null)} testId="wf-confirm-ok" />
        </div>
      </Dialog>
    </div>
  );
}
