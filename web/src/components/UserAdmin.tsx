// The accounts of the instance, for the two places that administer them: a project
// dashboard's settings and the launcher. Create, edit (role, project list, password reset)
// and delete; where the source can list a project's workflows (a dashboard), also the
// workflow grants and the approver flag, which the launcher only shows. The server decides
// who may do what; its refusals (approver and superAdmin rules, self-delete, the last
// local superAdmin) are shown as they come.
import { useState } from "react";
import { useQuery, useQueryClient, type QueryKey } from "@tanstack/react-query";
import type { MessageResult, Role, UserCreate, UserEdit, UserInfo, Workflow } from "../api/types";
import { ButtonRow } from "./ButtonRow";
import { CopyableError, errorText } from "./CopyableError";
import { DataTable, type Column } from "./DataTable";
import { Dialog } from "./Dialog";
import { Spinner } from "./Spinner";
import { useToast } from "./Toast";
import { useSubmit } from "./useSubmit";

// Where the accounts come from: the dashboard's admin routes or the launcher's.
export interface UserSource {
  usersKey: QueryKey;
  projectNamesKey: QueryKey;
  listUsers: () => Promise<UserInfo[]>;
  projectNames: () => Promise<string[]>;
  createUser: (u: UserCreate) => Promise<MessageResult>;
  editUser: (username: string, u: UserEdit) => Promise<MessageResult>;
  deleteUser: (username: string) => Promise<MessageResult>;
}

function Checklist({ legend, items, value, onChange, testId, empty }: {
  legend: string; items: { id: string; label: string }[]; value: string[]; onChange: (v: string[]) => void; testId: string; empty: string;
}) {
  return (
    <fieldset className="plain-fieldset" data-testid={testId}>
      <legend className="field__label">{legend}</legend>
      {items.length === 0 ? <p className="muted">{empty}</p> : (
        <div className="checks">
          {items.map((it) => (
            <label key={it.id} className="choice">
              <input type="checkbox" checked={value.includes(it.id)} data-testid={`${testId}-${it.id}`}
                onChange={(e) => onChange(e.target.checked ? [...value, it.id] : value.filter((x) => x !== it.id))} />
              {it.label}
            </label>
          ))}
        </div>
      )}
    </fieldset>
  );
}

interface Draft {
  username: string;
  password: string;
  role: Role;
  approver: boolean;
  projects: string[];
  workflows: string[];
}

function UserDialog({ source, me, editing, onClose, names, workflows, defaultProjects }: {
  source: UserSource; me: UserInfo; editing: UserInfo | null; onClose: () => void; names: string[]; workflows: Workflow[] | null; defaultProjects: string[];
}) {
  const client = useQueryClient();
  const toast = useToast();
  const sa = me.role === "superAdmin";
  const grants = workflows !== null;
  const [d, setD] = useState<Draft>(() => ({
    username: editing?.username ?? "",
    password: "",
    role: editing?.role ?? "executor",
    approver: editing?.approver ?? false,
    projects: editing ? (editing.projects ?? []) : defaultProjects,
    workflows: editing?.workflows ?? [],
  }));
  const set = (p: Partial<Draft>) => setD((x) => ({ ...x, ...p }));
  const own = editing?.username === me.username;
  const save = useSubmit(
    () => {
      const projects = d.role === "superAdmin" ? undefined : d.projects;
      const granted = !grants || d.role === "admin" || d.role === "superAdmin" ? undefined : d.workflows;
      if (!editing) {
        return source.createUser({
          username: d.username, password: d.password, role: d.role, projects,
          ...(grants ? { workflows: granted, approver: d.approver || undefined } : {}),
        });
      }
      const body: UserEdit = { role: d.role, projects, ...(grants ? { workflows: granted } : {}) };
      if (grants && d.approver !== editing.approver) body.approver = d.approver;
      if (d.password !== "") body.password = d.password;
      return source.editUser(editing.username, body);
    },
    {
      onDone: (answer) => {
        toast(answer.message);
        void client.invalidateQueries({ queryKey: source.usersKey });
        onClose();
      },
    },
  );
  const roles: Role[] = sa || editing?.role === "superAdmin" ? ["viewer", "executor", "admin", "superAdmin"] : ["viewer", "executor", "admin"];
  return (
    <Dialog open title={editing ? `Edit ${editing.username}` : "New user"} onClose={onClose} locked={save.busy} testId="user-dialog">
      <form className="form" onSubmit={save.submit}>
        {!editing && (
          <label className="field" htmlFor="ud-name">
            <span className="field__label">Username</span>
            <input id="ud-name" autoComplete="off" value={d.username} onChange={(e) => set({ username: e.target.value })} data-testid="ud-name" />
          </label>
        )}
        {own ? (
          <p className="muted" data-testid="ud-own-password">Your own password is changed under Change password in the user menu; it asks for the current one.</p>
        ) : (
          <label className="field" htmlFor="ud-pass">
            <span className="field__label">{editing ? "Reset password (blank keeps it)" : "Password"}</span>
            <input id="ud-pass" type="password" autoComplete="new-password" value={d.password} onChange={(e) => set({ password: e.target.value })} data-testid="ud-pass" />
          </label>
        )}
        <label className="field" htmlFor="ud-role">
          <span className="field__label">Role</span>
          <select id="ud-role" value={d.role} onChange={(e) => set({ role: e.target.value as Role })} data-testid="ud-role">
            {roles.map((r) => <option key={r} value={r}>{r}</option>)}
          </select>
        </label>
        {grants && (
          <label className="choice">
            <input type="checkbox" checked={d.approver} onChange={(e) => set({ approver: e.target.checked })} data-testid="ud-approver" />
            Approver (may sign and reject releases){sa ? "" : " — only a superAdmin may change this"}
          </label>
        )}
        {d.role === "superAdmin" ? (
          <p className="muted">A super-admin may open every project.</p>
        ) : (
          <Checklist legend="Projects this account may open" testId="ud-projects" value={d.projects} onChange={(v) => set({ projects: v })}
            items={names.map((n) => ({ id: n, label: n }))} empty="No projects are listed." />
        )}
        {d.role !== "superAdmin" && d.projects.length === 0 && (
          <span className="field__hint field__hint--warn" role="note" data-testid="ud-projects-empty">
            With no project ticked this account can sign in nowhere: every project answers "No access to this project."
          </span>
        )}
        {workflows && (d.role === "executor" || d.role === "viewer") && (
          <Checklist legend="Workflows this account may run (none ticked: every workflow)" testId="ud-workflows" value={d.workflows}
            onChange={(v) => set({ workflows: v })} items={workflows.map((w) => ({ id: w.id, label: w.name }))} empty="This project has no workflows yet." />
        )}
        <CopyableError message={save.error} testId="ud-error" />
        <ButtonRow label={editing ? "Save" : "Create user"} busyLabel="Saving…" busy={save.busy} onCancel={onClose} testId="ud-submit" />
      </form>
    </Dialog>
  );
}

function DeleteUser({ source, target, onClose }: { source: UserSource; target: UserInfo | null; onClose: () => void }) {
  const client = useQueryClient();
  const toast = useToast();
  const remove = useSubmit(() => source.deleteUser(target!.username), {
    onDone: (a) => {
      toast(a.message);
      void client.invalidateQueries({ queryKey: source.usersKey });
      onClose();
    },
  });
  const close = () => {
    remove.reset();
    onClose();
  };
  return (
    <Dialog open={target !== null} title={`Delete ${target?.username ?? ""}?`} onClose={close} locked={remove.busy} testId="user-delete">
      <div className="form">
        <p>The account is removed from the instance and its sessions end. This cannot be undone.</p>
        <CopyableError message={remove.error} testId="user-delete-error" />
        <ButtonRow label="Delete" busyLabel="Deleting…" busy={remove.busy} tone="danger" onAction={remove.run} onCancel={close} testId="user-delete-confirm" />
      </div>
    </Dialog>
  );
}

// The users table with its dialogs. `me` is the signed-in account; a new account starts
// with `defaultProjects` ticked. `workflows` are the project's (a dashboard): given, the
// workflow grants and the approver flag are edited here; null (the launcher) shows them.
export function UserAdmin({ source, me, defaultProjects, workflows, testId }: {
  source: UserSource; me: UserInfo; defaultProjects: string[]; workflows: Workflow[] | null; testId: string;
}) {
  const users = useQuery({ queryKey: source.usersKey, queryFn: source.listUsers, retry: false });
  const names = useQuery({ queryKey: source.projectNamesKey, queryFn: source.projectNames, retry: false });
  const [dialog, setDialog] = useState<{ editing: UserInfo | null; n: number } | null>(null);
  const [deleting, setDeleting] = useState<UserInfo | null>(null);
  const grants = workflows !== null;
  const wfName = (id: string) => workflows?.find((w) => w.id === id)?.name ?? id;
  const edit = (u: UserInfo) => setDialog({ editing: u, n: Date.now() });
  const columns: Column<UserInfo>[] = [
    { key: "username", header: "User", priority: 1, sortable: true, render: (u) => <strong data-testid="user-name">{u.username}</strong> },
    { key: "role", header: "Role", priority: 2, sortable: true },
    {
      key: "approver", header: "Approver", priority: 3, value: (u) => (u.approver ? "yes" : "no"),
      render: (u) => (grants ? (u.approver ? "✓ approver" : "—") : <span title="set in a project dashboard">{u.approver ? "yes" : "no"}</span>),
    },
    { key: "projects", header: "Projects", priority: 3, render: (u) => (u.projects ? (u.projects.join(", ") || "none") : "all"), value: (u) => (u.projects ?? ["all"]).join(" ") },
    ...(grants ? [{
      key: "workflows", header: "Workflows", priority: 3 as const,
      render: (u: UserInfo) => (u.workflows && u.workflows.length ? u.workflows.map(wfName).join(", ") : "all"),
      value: (u: UserInfo) => (u.workflows ?? []).join(" "),
    }] : []),
    { key: "auth_source", header: "Sign-in", priority: 3, value: (u) => (u.auth_source === "sso" ? "SSO" : "password") },
    {
      key: "actions", header: "", priority: 1, value: () => "", render: (u) => (
        <div className="row row--end">
          <button type="button" className="btn btn--small" onClick={(e) => { e.stopPropagation(); edit(u); }}
            aria-label={`Edit ${u.username}`} data-testid={`user-edit-${u.username}`}>Edit</button>
          <button type="button" className="btn btn--small btn--ghost" onClick={(e) => { e.stopPropagation(); setDeleting(u); }}
            aria-label={`Delete ${u.username}`} data-testid={`user-delete-${u.username}`}>Delete</button>
        </div>
      ),
    },
  ];
  return (
    <div className="card" data-testid={testId}>
      <div className="row row--between">
        <h2>Users</h2>
        <button type="button" className="btn btn--primary" onClick={() => setDialog({ editing: null, n: Date.now() })} data-testid="user-new">New user</button>
      </div>
      {!grants && <p className="muted">Approver rights and workflow lists are set in a project dashboard.</p>}
      {users.isPending ? <Spinner label="Loading users…" /> : users.error ? (
        <CopyableError message={errorText(users.error)} retry={() => void users.refetch()} />
      ) : (
        <DataTable columns={columns} rows={users.data} rowKey={(u) => u.username} caption="Users" testId="users-table"
          onOpen={edit} initialSort={{ key: "username", dir: "asc" }} empty="No accounts." />
      )}
      {dialog && (
        <UserDialog key={dialog.n} source={source} me={me} editing={dialog.editing} onClose={() => setDialog(null)} names={names.data ?? []}
          workflows={workflows} defaultProjects={defaultProjects} />
      )}
      <DeleteUser source={source} target={deleting} onClose={() => setDeleting(null)} />
    </div>
  );
}
