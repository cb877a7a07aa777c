// The queue of the run console: what runs and waits, with cancel for a waiting entry and
// "Clear queue" behind a confirmation. The server's answer is shown as it comes.
import { useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import * as runs from "../../api/runs";
import type { QueueEntry } from "../../api/types";
import { ButtonRow } from "../../components/ButtonRow";
import { CopyableError, errorText } from "../../components/CopyableError";
import { DataTable, type Column } from "../../components/DataTable";
import { Dialog } from "../../components/Dialog";
import { Spinner } from "../../components/Spinner";
import { useSubmit } from "../../components/useSubmit";
import { hasRole, useShell } from "../../layouts/shell";
import { duration, envLabel } from "../../components/format";
import { runsKeys } from "../../api/keys/runs";
import { useWorkflows, workflowName, type useQueue } from "./consoleQueries";
import { queueKind } from "./outcome";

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
  const clear = useSubmit(runs.clearQueue, {
    onDone: (r) => {
      setConfirmClear(false);
      done(r);
    },
    onFail: (e) => {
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
      <Dialog open={confirmClear} title="Clear the queue?" onClose={() => setConfirmClear(false)} locked={clear.busy} testId="confirm-clear">
        <p>Every waiting run you may start is removed. Running runs go on. This cannot be undone.</p>
        <ButtonRow label="Clear queue" busyLabel="Clearing…" busy={clear.busy} tone="danger" onAction={clear.run}
          onCancel={() => setConfirmClear(false)} cancelLabel="Keep" testId="confirm-clear-yes" />
      </Dialog>
    </section>
  );
}
