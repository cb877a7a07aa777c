// The project's env files: a list and a KEY=VALUE editor. The default ".env" is changed by
// a super-admin only and never deleted; other names by any executor. The server's body
// limit is 100 KB, so the editor warns as the text nears it.
import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { createEnvFile, deleteEnvFile, readEnvFile, saveEnvFile } from "../../api/admin";
import { listEnvFiles } from "../../api/runs";
import { ButtonRow } from "../../components/ButtonRow";
import { CopyableError, errorText } from "../../components/CopyableError";
import { Dialog } from "../../components/Dialog";
import { EmptyState } from "../../components/PageHeader";
import { Spinner } from "../../components/Spinner";
import { useToast } from "../../components/Toast";
import { useSubmit } from "../../components/useSubmit";
import { hasRole, useShell } from "../../layouts/shell";
import { adminKeys } from "../../api/keys/admin";
import { runsKeys } from "../../api/keys/runs";

const LIMIT = 100 * 1024;
const byteLength = (s: string) => new TextEncoder().encode(s).length;

function SizeNote({ text }: { text: string }) {
  const n = byteLength(text);
  if (n < LIMIT * 0.8) return <span className="muted">{(n / 1024).toFixed(1)} KB</span>;
  return (
    <span className="field__hint field__hint--bad" data-testid="env-size-warning">
      {(n / 1024).toFixed(1)} KB of at most 100 KB{n >= LIMIT - 512 ? ": too large to save" : ""}
    </span>
  );
}

function Editor({ name, onDeleted }: { name: string; onDeleted: () => void }) {
  const { user } = useShell();
  const client = useQueryClient();
  const toast = useToast();
  const file = useQuery({ queryKey: adminKeys.envFile(name), queryFn: () => readEnvFile(name), retry: false, refetchOnWindowFocus: false });
  const [text, setText] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const content = text ?? file.data?.content ?? "";
  const save = useMutation({
    mutationFn: () => saveEnvFile(name, content),
    onSuccess: (a) => {
      setSaved(a.message);
      toast(a.message);
      void client.invalidateQueries({ queryKey: adminKeys.envFile(name) });
    },
  });
  const [confirm, setConfirm] = useState(false);
  const remove = useSubmit(() => deleteEnvFile(name), {
    onDone: (a) => {
      toast(a.message);
      setConfirm(false);
      void client.invalidateQueries({ queryKey: runsKeys.envFiles });
      onDeleted();
    },
  });
  if (file.isPending) return <Spinner label={`Loading ${name}…`} />;
  if (file.error) return <CopyableError message={errorText(file.error)} retry={() => void file.refetch()} />;
  const isDefault = name === ".env";
  return (
    <div className="env-editor" data-testid="env-editor" data-dirty={text !== null && text !== file.data.content ? "true" : "false"}>
      <div className="row row--between">
        <h3 className="mono">{name}</h3>
        <SizeNote text={content} />
      </div>
      {isDefault && !hasRole(user, "superAdmin") && (
        <p className="notice notice--warn">The default .env file is changed by a superAdmin only.</p>
      )}
      <label className="sr-only" htmlFor="env-content">Content of {name}</label>
      <textarea id="env-content" className="mono env-editor__text" spellCheck={false} rows={16} value={content}
        onChange={(e) => {
          setText(e.target.value);
          setSaved(null);
        }} data-testid="env-content" placeholder="KEY=VALUE, one a line" />
      {saved && <p className="notice notice--ok" role="status" data-testid="env-saved">{saved}</p>}
      <CopyableError message={save.error ? errorText(save.error) : null} testId="env-error" />
      <div className="row row--end">
        {!isDefault && (
          <button type="button" className="btn btn--ghost" onClick={() => setConfirm(true)} data-testid="env-delete">Delete</button>
        )}
        <button type="button" className="btn btn--primary" onClick={() => save.mutate()} disabled={save.isPending} data-testid="env-save">
          {save.isPending ? "Saving…" : "Save"}
        </button>
      </div>
      <Dialog open={confirm} title={`Delete ${name}?`} onClose={() => setConfirm(false)} locked={remove.busy} testId="env-delete-dialog">
        <div className="form">
          <p>Runs that name this env file can no longer use it. This cannot be undone.</p>
          <CopyableError message={remove.error} />
          <ButtonRow label="Delete" busy={remove.busy} tone="danger" onAction={remove.run} onCancel={() => setConfirm(false)} testId="env-delete-confirm" />
        </div>
      </Dialog>
    </div>
  );
}

export default function EnvFiles() {
  const { capabilities } = useShell();
  const client = useQueryClient();
  const toast = useToast();
  const list = useQuery({ queryKey: runsKeys.envFiles, queryFn: listEnvFiles, retry: false });
  const [selected, setSelected] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const create = useSubmit(() => createEnvFile(name, ""), {
    onDone: (a) => {
      toast(a.message);
      setCreating(false);
      setSelected(name);
      setName("");
      void client.invalidateQueries({ queryKey: runsKeys.envFiles });
    },
  });
  if (capabilities && !capabilities.env_files_enabled) {
    return (
      <div className="card" data-testid="settings-envfiles">
        <EmptyState title="Env files are switched off" testId="envfiles-off">
          Turn them on under Settings › Project (“Env files on”) to keep per-environment variables here.
        </EmptyState>
      </div>
    );
  }
  return (
    <div className="card" data-testid="settings-envfiles">
      <div className="row row--between">
        <h2>Env files</h2>
        <button type="button" className="btn btn--primary" onClick={() => setCreating(true)} data-testid="env-new">New env file</button>
      </div>
      {list.isPending ? <Spinner label="Loading env files…" /> : list.error ? (
        <CopyableError message={errorText(list.error)} retry={() => void list.refetch()} />
      ) : (
        <div className="split">
          <ul className="split__list" data-testid="env-list">
            {list.data.length === 0 && <li className="muted">No env files yet.</li>}
            {list.data.map((n) => (
              <li key={n}>
                <button type="button" className={n === selected ? "split__item active" : "split__item"} onClick={() => setSelected(n)} data-testid={`env-item-${n}`}>
                  <span className="mono">{n}</span>
                </button>
              </li>
            ))}
          </ul>
          <div className="split__main">
            {selected ? <Editor key={selected} name={selected} onDeleted={() => setSelected(null)} /> : (
              <EmptyState title="Pick an env file">Choose one on the left to edit it, or create a new one.</EmptyState>
            )}
          </div>
        </div>
      )}
      <Dialog open={creating} title="New env file" onClose={() => setCreating(false)} locked={create.busy} testId="env-create">
        <form className="form" onSubmit={create.submit}>
          <label className="field" htmlFor="env-name">
            <span className="field__label">Name (letters, numbers, hyphens, underscores, dots)</span>
            <input id="env-name" className="mono" value={name} onChange={(e) => setName(e.target.value)} data-testid="env-name" />
          </label>
          <CopyableError message={create.error} testId="env-create-error" />
          <ButtonRow label="Create" busy={create.busy} onCancel={() => setCreating(false)} testId="env-create-submit" />
        </form>
      </Dialog>
    </div>
  );
}
