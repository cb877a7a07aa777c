// The project cards with their online state (polled), and for a super-admin the new,
// clone and edit dialogs. Every refusal is shown as the server's own text.
import { useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { cloneProject, createProject, editProject, listProjects } from "../../api/launcher";
import type { ProjectEditResult, ProjectStatus, UserInfo } from "../../api/types";
import { ButtonRow } from "../../components/ButtonRow";
import { CopyableError, errorText } from "../../components/CopyableError";
import { Dialog } from "../../components/Dialog";
import { EmptyState, PageHeader } from "../../components/PageHeader";
import { PageLoading, Spinner } from "../../components/Spinner";
import { usePolling } from "../../components/usePolling";
import { useSubmit } from "../../components/useSubmit";
import { hasRole } from "../../layouts/shell";
import { sameHostUrl } from "../../session/paths";
import { launcherKeys } from "../../api/keys/launcher";

const IDLE_POLL_MS = 10_000;
const FAST_POLL_MS = 2_000; // while a card is expected to come online

function portValue(text: string): number | undefined {
  const t = text.trim();
  return t === "" ? undefined : Number(t);
}

function Field(props: { id: string; label: string; value: string; onChange: (v: string) => void; placeholder?: string; mono?: boolean; type?: string; testId?: string; hint?: string }) {
  return (
    <label className="field" htmlFor={props.id}>
      <span className="field__label">{props.label}</span>
      <input id={props.id} className={props.mono ? "mono" : undefined} type={props.type ?? "text"} autoComplete="off"
        value={props.value} placeholder={props.placeholder} onChange={(e) => props.onChange(e.target.value)} data-testid={props.testId} />
      {props.hint && <span className="field__hint">{props.hint}</span>}
    </label>
  );
}

function RuntimeSelect({ id, value, onChange }: { id: string; value: string; onChange: (v: string) => void }) {
  return (
    <label className="field" htmlFor={id}>
      <span className="field__label">Runtime</span>
      <select id={id} value={value} onChange={(e) => onChange(e.target.value)}>
        <option value="node">Node (Playwright)</option>
        <option value="python">Python (pytest)</option>
      </select>
    </label>
  );
}

function CreateDialog({ open, onClose, onDone }: { open: boolean; onClose: () => void; onDone: () => void }) {
  const [f, setF] = useState({ name: "", path: "", port: "", runtime: "node" });
  const create = useSubmit(() => createProject({ name: f.name, path: f.path, port: portValue(f.port), runtime: f.runtime }), {
    onDone: () => {
      setF({ name: "", path: "", port: "", runtime: "node" });
      onDone();
    },
  });
  return (
    <Dialog open={open} title="New project" onClose={onClose} locked={create.busy} testId="create-dialog">
      <form className="form" onSubmit={create.submit}>
        <Field id="np-name" label="Name" value={f.name} onChange={(name) => setF({ ...f, name })} testId="np-name" />
        <Field id="np-path" label="Folder (absolute path)" mono value={f.path} onChange={(path) => setF({ ...f, path })} placeholder="/srv/tests/shop" testId="np-path" />
        <div className="grid-2">
          <Field id="np-port" label="Port" value={f.port} onChange={(port) => setF({ ...f, port })} placeholder="next free" testId="np-port" />
          <RuntimeSelect id="np-runtime" value={f.runtime} onChange={(runtime) => setF({ ...f, runtime })} />
        </div>
        <CopyableError message={create.error} testId="np-error" />
        <ButtonRow label="Create project" busyLabel="Creating…" busy={create.busy} onCancel={onClose} testId="np-submit" />
      </form>
    </Dialog>
  );
}

function CloneDialog({ open, onClose, onDone }: { open: boolean; onClose: () => void; onDone: () => void }) {
  const empty = { git_url: "", name: "", branch: "", subdir: "", port: "", runtime: "node", username: "", password: "" };
  const [f, setF] = useState(empty);
  const opt = (v: string) => (v.trim() === "" ? undefined : v.trim());
  const clone = useSubmit(
    () =>
      cloneProject({
        git_url: f.git_url, name: opt(f.name), branch: opt(f.branch), subdir: opt(f.subdir), port: portValue(f.port),
        runtime: f.runtime, username: opt(f.username), password: f.password === "" ? undefined : f.password,
      }),
    {
      onDone: () => {
        setF(empty);
        onDone();
      },
    },
  );
  const busy = clone.busy;
  return (
    <Dialog open={open} title="Clone project" onClose={onClose} locked={busy} testId="clone-dialog">
      <form className="form" onSubmit={clone.submit} aria-busy={busy}>
        <fieldset disabled={busy} className="plain-fieldset">
          <div className="form">
            <Field id="cl-url" label="Repository URL" mono value={f.git_url} onChange={(git_url) => setF({ ...f, git_url })} placeholder="https://git.example.com/team/tests.git" testId="cl-url" />
            <div className="grid-2">
              <Field id="cl-name" label="Name (optional)" value={f.name} onChange={(name) => setF({ ...f, name })} placeholder="from the repository" />
              <Field id="cl-branch" label="Branch (optional)" value={f.branch} onChange={(branch) => setF({ ...f, branch })} />
              <Field id="cl-subdir" label="Subfolder (optional)" value={f.subdir} onChange={(subdir) => setF({ ...f, subdir })} />
              <Field id="cl-port" label="Port (optional)" value={f.port} onChange={(port) => setF({ ...f, port })} placeholder="next free" />
              <Field id="cl-user" label="User (optional)" value={f.username} onChange={(username) => setF({ ...f, username })} />
              <Field id="cl-pass" label="Password or token (optional)" type="password" value={f.password} onChange={(password) => setF({ ...f, password })} />
            </div>
            <RuntimeSelect id="cl-runtime" value={f.runtime} onChange={(runtime) => setF({ ...f, runtime })} />
          </div>
        </fieldset>
        {busy && <Spinner label="Cloning… this can take minutes; the dialog stays open until it ends." testId="cl-busy" />}
        <CopyableError message={clone.error} testId="cl-error" />
        <ButtonRow label="Clone" busyLabel="Cloning…" busy={busy} onCancel={onClose} testId="cl-submit" />
      </form>
    </Dialog>
  );
}

function EditDialog({ project, onClose, onDone }: { project: ProjectStatus | null; onClose: () => void; onDone: () => void }) {
  const [f, setF] = useState({ name: "", path: "", port: "", enabled: true });
  const [for_, setFor] = useState<string | null>(null);
  const [saved, setSaved] = useState<ProjectEditResult | null>(null);
  const save = useSubmit(() => editProject(project!.name, { name: f.name, path: f.path, port: portValue(f.port), enabled: f.enabled }), {
    onDone: (answer) => {
      setSaved(answer);
      onDone();
    },
  });
  if (project && for_ !== project.name) {
    setFor(project.name);
    setF({ name: project.name, path: project.path, port: String(project.port), enabled: project.enabled });
    save.reset();
    setSaved(null);
  }
  const close = () => {
    setFor(null);
    onClose();
  };
  return (
    <Dialog open={project !== null} title={`Edit ${project?.name ?? ""}`} onClose={close} locked={save.busy} testId="edit-dialog">
      {saved ? (
        <div className="form">
          <div className="notice notice--ok">Saved.</div>
          {saved.requires_restart && (
            <div className="notice notice--warn" data-testid="requires-restart">
              The change takes effect after the next program start.
            </div>
          )}
          <ButtonRow label="Close" onAction={close} />
        </div>
      ) : (
        <form className="form" onSubmit={save.submit}>
          <Field id="ep-name" label="Name" value={f.name} onChange={(name) => setF({ ...f, name })} testId="ep-name" />
          <Field id="ep-path" label="Folder (absolute path)" mono value={f.path} onChange={(path) => setF({ ...f, path })} testId="ep-path" />
          <Field id="ep-port" label="Port" value={f.port} onChange={(port) => setF({ ...f, port })} testId="ep-port" />
          <label className="choice">
            <input type="checkbox" checked={f.enabled} onChange={(e) => setF({ ...f, enabled: e.target.checked })} data-testid="ep-enabled" />
            Enabled (its dashboard starts with the program)
          </label>
          <CopyableError message={save.error} testId="ep-error" />
          <ButtonRow label="Save" busyLabel="Saving…" busy={save.busy} onCancel={close} testId="ep-submit" />
        </form>
      )}
    </Dialog>
  );
}

function Card({ p, canEdit, onEdit }: { p: ProjectStatus; canEdit: boolean; onEdit: () => void }) {
  const state = !p.enabled ? "disabled" : p.online ? "online" : "offline";
  const label = state === "online" ? "Online" : state === "disabled" ? "Disabled" : "Starting or stopped";
  return (
    <article className={`project ${state === "online" ? "" : "project--off"}`} data-testid="project-card" data-name={p.name} data-state={state}>
      <header className="project__head">
        <h2 className="project__name">{p.name}</h2>
        <span className={`status status--${state}`} data-testid="project-status">
          <span className="status__dot" aria-hidden="true" />
          {label}
        </span>
      </header>
      <dl className="project__facts">
        <dt>Folder</dt>
        <dd className="mono" title={p.path}>{p.path}</dd>
        <dt>Port</dt>
        <dd className="mono">{p.port}</dd>
        <dt>Runtime</dt>
        <dd>{p.runtime === "python" ? "Python" : "Node"}</dd>
      </dl>
      <div className="row">
        <a className="btn btn--primary" href={sameHostUrl(p.port)} data-testid="project-open" aria-label={`Open ${p.name}`}>
          Open
        </a>
        {canEdit && (
          <button type="button" className="btn" onClick={onEdit} data-testid="project-edit" aria-label={`Edit ${p.name}`}>
            Edit
          </button>
        )}
      </div>
    </article>
  );
}

export function Projects({ user }: { user: UserInfo }) {
  const client = useQueryClient();
  const fastUntil = useRef(0);
  const [dialog, setDialog] = useState<"create" | "clone" | null>(null);
  const [editing, setEditing] = useState<ProjectStatus | null>(null);
  const projects = usePolling(launcherKeys.projects, listProjects, {
    intervalMs: () => (Date.now() < fastUntil.current ? FAST_POLL_MS : IDLE_POLL_MS),
  });
  const sa = hasRole(user, "superAdmin");
  const changed = () => {
    setDialog(null);
    fastUntil.current = Date.now() + 60_000;
    void client.invalidateQueries({ queryKey: launcherKeys.projects });
  };

  return (
    <section data-testid="launcher-projects">
      <PageHeader title="Projects">
        {sa && (
          <>
            <button type="button" className="btn" onClick={() => setDialog("clone")} data-testid="clone-project">Clone project</button>
            <button type="button" className="btn btn--primary" onClick={() => setDialog("create")} data-testid="new-project">New project</button>
          </>
        )}
      </PageHeader>
      {projects.isPending ? (
        <PageLoading label="Listing the projects…" />
      ) : projects.error && !projects.data ? (
        <CopyableError message={errorText(projects.error)} retry={() => void projects.refetch()} />
      ) : projects.data && projects.data.length === 0 ? (
        <EmptyState title={sa ? "No projects yet" : "No project assigned to you"} testId="no-projects">
          {sa ? "Add a project from a folder on this server, or clone one." : "No project assigned to you, ask an administrator."}
        </EmptyState>
      ) : (
        <div className="cards">
          {projects.data?.map((p) => <Card key={p.name} p={p} canEdit={sa} onEdit={() => setEditing(p)} />)}
        </div>
      )}
      {projects.error && projects.data && <CopyableError message={errorText(projects.error)} />}
      {sa && (
        <>
          <CreateDialog open={dialog === "create"} onClose={() => setDialog(null)} onDone={changed} />
          <CloneDialog open={dialog === "clone"} onClose={() => setDialog(null)} onDone={changed} />
          <EditDialog project={editing} onClose={() => setEditing(null)} onDone={changed} />
        </>
      )}
    </section>
  );
}
