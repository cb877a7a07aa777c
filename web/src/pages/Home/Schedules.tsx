// Schedules: a table with an enabled toggle, edit and delete, and the form that adds one.
// Times are the server's local time ("HH:MM"); the server checks them and its text is shown.
import { useState, type FormEvent } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import * as runs from "../../api/runs";
import type { Schedule, ScheduleInput } from "../../api/types";
import { ButtonRow } from "../../components/ButtonRow";
import { CopyableError, errorText } from "../../components/CopyableError";
import { DataTable, type Column } from "../../components/DataTable";
import { Dialog } from "../../components/Dialog";
import { Spinner } from "../../components/Spinner";
import { useSubmit } from "../../components/useSubmit";
import { hasRole, useShell } from "../../layouts/shell";
import { useWorkflows, workflowName } from "./consoleQueries";
import { EnvPicker } from "./EnvPicker";
import { envLabel, localTime, utcTitle } from "../../components/format";
import { runsKeys } from "../../api/keys/runs";

const MODES = ["daily", "hourly", "once"] as const;

interface Draft {
  workflow: string;
  env: string;
  time: string;
  mode: string;
}

function ScheduleFields({ draft, set, idPrefix }: { draft: Draft; set: (d: Draft) => void; idPrefix: string }) {
  const workflows = useWorkflows();
  return (
    <div className="home-form-row">
      <label className="field">
        <span className="field__label">Mode</span>
        <select value={draft.mode} onChange={(e) => set({ ...draft, mode: e.target.value })} data-testid={`${idPrefix}-mode`}>
          {MODES.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
      </label>
      <label className="field">
        <span className="field__label">Time (server)</span>
        <input type="time" value={draft.time} onChange={(e) => set({ ...draft, time: e.target.value })} data-testid={`${idPrefix}-time`} />
      </label>
      <label className="field">
        <span className="field__label">Workflow</span>
        <select value={draft.workflow} onChange={(e) => set({ ...draft, workflow: e.target.value })} data-testid={`${idPrefix}-workflow`}>
          {(workflows.data ?? []).map((w) => (
            <option key={w.id} value={w.id}>
              {w.name}
            </option>
          ))}
        </select>
      </label>
      <EnvPicker value={draft.env} onChange={(env) => set({ ...draft, env })} testId={`${idPrefix}-env`} />
    </div>
  );
}

// The server takes any "HH:MM" text (its own check is looser); a time of day is checked
// before it is sent.
const TIME_OF_DAY = /^([01]\d|2[0-3]):[0-5]\d$/;

function toInput(d: Draft): ScheduleInput {
  if (!TIME_OF_DAY.test(d.time)) throw new Error("Pick a time of day from 00:00 to 23:59.");
  return { workflow: d.workflow, env: d.env, time: d.time, mode: d.mode };
}

export function SchedulesPanel() {
  const { user } = useShell();
  const canEdit = hasRole(user, "executor");
  const client = useQueryClient();
  const workflows = useWorkflows();
  const schedules = useQuery({ queryKey: runsKeys.schedules, queryFn: runs.listSchedules });
  const [draft, setDraft] = useState<Draft>({ workflow: "", env: "", time: "", mode: "daily" });
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const [editing, setEditing] = useState<{ id: string; draft: Draft } | null>(null);
  const [removing, setRemoving] = useState<Schedule | null>(null);

  const refresh = () => void client.invalidateQueries({ queryKey: runsKeys.schedules });
  const report = (r: { success: boolean; message: string }) => setMessage({ ok: r.success, text: r.message });
  const fail = (e: unknown) => setMessage({ ok: false, text: errorText(e) });

  const firstWorkflow = workflows.data?.[0]?.id ?? "";
  const create = useMutation({
    mutationFn: () => runs.createSchedule(toInput({ ...draft, workflow: draft.workflow || firstWorkflow })),
    onSuccess: (r) => {
      report(r);
      setDraft({ ...draft, time: "" });
      refresh();
    },
    onError: fail,
  });
  const toggle = useMutation({
    mutationFn: (s: Schedule) => runs.updateSchedule(s.id, { enabled: !s.enabled }),
    onSuccess: refresh,
    onError: (e) => {
      fail(e);
      refresh();
    },
  });
  // Each runs only from its open dialog, so `editing` and `removing` are set.
  const save = useSubmit(() => runs.updateSchedule(editing!.id, toInput(editing!.draft)), {
    onDone: (r) => {
      report(r);
      setEditing(null);
      refresh();
    },
  });
  const remove = useSubmit(() => runs.deleteSchedule(removing!.id), {
    onDone: (r) => {
      report(r);
      setRemoving(null);
      refresh();
    },
    onFail: (e) => {
      setRemoving(null);
      fail(e);
    },
  });

  const columns: Column<Schedule>[] = [
    { key: "workflow", header: "Workflow", value: (s) => workflowName(workflows.data, s.workflow) },
    { key: "env", header: "Env", value: (s) => envLabel(s.env) },
    { key: "time", header: "Time", render: (s) => <span className="mono">{s.time}</span>, value: (s) => s.time },
    { key: "mode", header: "Mode" },
    {
      key: "enabled",
      header: "Enabled",
      value: (s) => (s.enabled ? "yes" : "no"),
      render: (s) =>
        canEdit ? (
          <label className="field field--inline">
            <input
              type="checkbox"
              checked={s.enabled}
              disabled={toggle.isPending}
              onChange={() => toggle.mutate(s)}
              aria-label={`Enabled: ${s.mode} ${s.time}`}
              data-testid="schedule-enabled"
            />
            <span>{s.enabled ? "on" : "off"}</span>
          </label>
        ) : s.enabled ? (
          "on"
        ) : (
          "off"
        ),
    },
    {
      key: "last_run",
      header: "Last run",
      render: (s) => {
        if (!s.last_run) return <span className="muted">never</span>;
        return <span title={utcTitle(s.last_run)}>{localTime(s.last_run)}</span>;
      },
      value: (s) => s.last_run ?? "",
    },
  ];
  if (canEdit) {
    columns.push({
      key: "actions",
      header: "",
      render: (s) => (
        <span className="row">
          <button
            type="button"
            className="btn btn--small btn--ghost"
            onClick={() => {
              save.reset();
              setEditing({ id: s.id, draft: { workflow: s.workflow ?? "", env: s.env ?? "", time: s.time, mode: s.mode } });
            }}
            data-testid="schedule-edit"
          >
            Edit
          </button>
          <button type="button" className="btn btn--small btn--ghost" onClick={() => setRemoving(s)} data-testid="schedule-delete">
            Delete
          </button>
        </span>
      ),
    });
  }

  const submit = (e: FormEvent) => {
    e.preventDefault();
    create.mutate();
  };

  return (
    <section className="card home-card" aria-labelledby="schedules-title" data-testid="schedules-panel">
      <h2 id="schedules-title" className="home-card__title">Schedules</h2>
      {canEdit && (workflows.data?.length ?? 0) > 0 && (
        <form className="form" onSubmit={submit} data-testid="schedule-form">
          <ScheduleFields draft={{ ...draft, workflow: draft.workflow || firstWorkflow }} set={setDraft} idPrefix="schedule" />
          <div>
            <button type="submit" className="btn btn--primary" disabled={create.isPending} data-testid="schedule-add">
              {create.isPending ? "Adding…" : "Add schedule"}
            </button>
          </div>
        </form>
      )}
      {message &&
        (message.ok ? (
          <p className="notice notice--ok" role="status" data-testid="schedule-message">
            {message.text}
          </p>
        ) : (
          <CopyableError message={message.text} testId="schedule-message" />
        ))}
      {schedules.isError && <CopyableError message={errorText(schedules.error)} retry={() => void schedules.refetch()} />}
      {schedules.isLoading ? (
        <Spinner />
      ) : (
        <DataTable
          columns={columns}
          rows={schedules.data ?? []}
          rowKey={(s) => s.id}
          testId="schedules"
          empty={canEdit ? "No schedules yet. Add one above to run a workflow at a set time." : "No schedules yet."}
        />
      )}
      <Dialog open={editing !== null} title="Edit schedule" onClose={() => setEditing(null)} locked={save.busy} testId="schedule-dialog">
        {editing && (
          <form className="form" onSubmit={save.submit}>
            <ScheduleFields draft={editing.draft} set={(d) => setEditing({ ...editing, draft: d })} idPrefix="schedule-edit" />
            <CopyableError message={save.error} testId="schedule-edit-error" />
            <ButtonRow label="Save" busyLabel="Saving…" busy={save.busy} onCancel={() => setEditing(null)} testId="schedule-save" />
          </form>
        )}
      </Dialog>
      <Dialog open={removing !== null} title="Delete schedule?" onClose={() => setRemoving(null)} locked={remove.busy} testId="schedule-confirm">
        {removing && (
          <>
            <p>
              The {removing.mode} schedule at {removing.time} ({workflowName(workflows.data, removing.workflow)}) is removed. This cannot be undone.
            </p>
            <ButtonRow label="Delete" busyLabel="Deleting…" busy={remove.busy} tone="danger" onAction={remove.run}
              onCancel={() => setRemoving(null)} cancelLabel="Keep" testId="schedule-confirm-delete" />
          </>
        )}
      </Dialog>
    </section>
  );
}
