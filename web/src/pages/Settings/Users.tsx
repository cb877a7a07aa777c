// Accounts of the instance: create, edit (role, project list, workflow grants, approver,
// password reset) and delete. The server decides who may do what; its refusals
// (approver and superAdmin rules, self-delete, the last local superAdmin) are shown as
// they come.
import { useState, type FormEvent } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { createUser, deleteUser, editUser, listUsers, listWorkflows, projectNames } from "../../api/admin";
import type { Role, UserEdit, UserInfo, Workflow } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { DataTable, type Column } from "../../components/DataTable";
import { Dialog } from "../../components/Dialog";
import { Spinner } from "../../components/Spinner";
import { useToast } from "../../components/Toast";
import { hasRole, useShell } from "../../layouts/shell";
import { adminKeys } from "../../api/keys/admin";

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

function UserDialog({ editing, open, onClose, names, workflows, defaultProjects }: {
  editing: UserInfo | null; open: boolean; onClose: () => void; names: string[]; workflows: Workflow[]; defaultProjects: string[];
}) {
  const { user: me } = useShell();
  const client = useQueryClient();
  const toast = useToast();
  const sa = hasRole(me, "superAdmin");
  const initial = (): Draft => ({
    username: editing?.username ?? "",
    password: "",
    role: editing?.role ?? "executor",
    approver: editing?.approver ?? false,
    projects: editing ? (editing.projects ?? []) : defaultProjects,
    workflows: editing?.workflows ?? [],
  });
  const [d, setD] = useState<Draft>(initial);
  const set = (p: Partial<Draft>) => setD((x) => ({ ...x, ...p }));
  const own = editing?.username === me.username;
  const save = useMutation({
    mutationFn: () => {
      const projects = d.role === "superAdmin" ? undefined : d.projects;
      const workflows = d.role === "admin" || d.role === "superAdmin" ? undefined : d.workflows;
      if (!editing) {
        return createUser({ username: d.username, password: d.password, role: d.role, projects, workflows, approver: d.approver || undefined });
      }
      const body: UserEdit = { role: d.role, projects, workflows };
      if (d.approver !== editing.approver) body.approver = d.approver;
      if (d.password !== "") body.password = d.password;
      return editUser(editing.username, body);
    },
    onSuccess: (answer) => {
      toast(answer.message);
      void client.invalidateQueries({ queryKey: adminKeys.users });
      onClose();
    },
  });
  const roles: Role[] = sa || editing?.role === "superAdmin" ? ["viewer", "executor", "admin", "superAdmin"] : ["viewer", "executor", "admin"];
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate();
  };
  return (
    <Dialog open={open} title={editing ? `Edit ${editing.username}` : "New user"} onClose={onClose} locked={save.isPending} testId="user-dialog">
      <form className="form" onSubmit={submit}>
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
        <label className="choice">
          <input type="checkbox" checked={d.approver} onChange={(e) => set({ approver: e.target.checked })} data-testid="ud-approver" />
          Approver (may sign and reject releases){sa ? "" : " — only a superAdmin may change this"}
        </label>
        {d.role !== "superAdmin" && (
          <Checklist legend="Projects this account may open" testId="ud-projects" value={d.projects} onChange={(v) => set({ projects: v })}
            items={names.map((n) => ({ id: n, label: n }))} empty="No projects are listed." />
        )}
        {d.role !== "superAdmin" && d.projects.length === 0 && (
          <span className="field__hint field__hint--warn" role="note" data-testid="ud-projects-empty">
            With no project ticked this account can sign in nowhere: every project answers "No access to this project."
          </span>
        )}
        {(d.role === "executor" || d.role === "viewer") && (
          <Checklist legend="Workflows this account may run (none ticked: every workflow)" testId="ud-workflows" value={d.workflows}
            onChange={(v) => set({ workflows: v })} items={workflows.map((w) => ({ id: w.id, label: w.name }))} empty="This project has no workflows yet." />
        )}
        <CopyableError message={save.error ? errorText(save.error) : null} testId="ud-error" />
        <div className="row row--end">
          <button type="button" className="btn btn--ghost" onClick={onClose} disabled={save.isPending}>Cancel</button>
          <button type="submit" className="btn btn--primary" disabled={save.isPending} data-testid="ud-submit">
            {save.isPending ? "Saving…" : editing ? "Save" : "Create user"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function DeleteUser({ target, onClose }: { target: UserInfo | null; onClose: () => void }) {
  const client = useQueryClient();
  const toast = useToast();
  const remove = useMutation({
    mutationFn: () => deleteUser(target!.username),
    onSuccess: (a) => {
      toast(a.message);
      void client.invalidateQueries({ queryKey: adminKeys.users });
      onClose();
    },
  });
  return (
    <Dialog open={target !== null} title={`Delete ${target?.username ?? ""}?`} onClose={onClose} locked={remove.isPending} testId="user-delete">
      <div className="form">
        <p>The account is removed from the instance and its sessions end. This cannot be undone.</p>
        <CopyableError message={remove.error ? errorText(remove.error) : null} testId="user-delete-error" />
        <div className="row row--end">
          <button type="button" className="btn btn--ghost" onClick={onClose} disabled={remove.isPending}>Cancel</button>
          <button type="button" className="btn btn--danger" onClick={() => remove.mutate()} disabled={remove.isPending} data-testid="user-delete-confirm">
            {remove.isPending ? "Deleting…" : "Delete"}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

export default function Users() {
  const { mode } = useShell();
  const users = useQuery({ queryKey: adminKeys.users, queryFn: listUsers, retry: false });
  const names = useQuery({ queryKey: adminKeys.projectNames, queryFn: projectNames, retry: false });
  const workflows = useQuery({ queryKey: adminKeys.workflows, queryFn: listWorkflows, retry: false });
  const [dialog, setDialog] = useState<{ editing: UserInfo | null; n: number } | null>(null);
  const [deleting, setDeleting] = useState<UserInfo | null>(null);
  const wfName = (id: string) => workflows.data?.find((w) => w.id === id)?.name ?? id;
  const columns: Column<UserInfo>[] = [
    { key: "username", header: "User", sortable: true, render: (u) => <strong data-testid="user-name">{u.username}</strong> },
    { key: "role", header: "Role", sortable: true },
    { key: "approver", header: "Approver", render: (u) => (u.approver ? "✓ approver" : "—"), value: (u) => (u.approver ? "yes" : "no") },
    { key: "projects", header: "Projects", render: (u) => (u.projects ? (u.projects.join(", ") || "none") : "all"), value: (u) => (u.projects ?? ["all"]).join(" ") },
    { key: "workflows", header: "Workflows", render: (u) => (u.workflows && u.workflows.length ? u.workflows.map(wfName).join(", ") : "all"), value: (u) => (u.workflows ?? []).join(" ") },
    { key: "auth_source", header: "Sign-in" },
    {
      key: "actions", header: "", render: (u) => (
        <div className="row row--end">
          <button type="button" className="btn btn--small" onClick={() => setDialog({ editing: u, n: Date.now() })} data-testid={`user-edit-${u.username}`}>Edit</button>
          <button type="button" className="btn btn--small btn--ghost" onClick={() => setDeleting(u)} data-testid={`user-delete-${u.username}`}>Delete</button>
        </div>
      ),
    },
  ];
  return (
    <div className="card" data-testid="settings-users">
      <div className="row row--between">
        <h2>Users</h2>
        <button type="button" className="btn btn--primary" onClick={() => setDialog({ editing: null, n: Date.now() })} data-testid="user-new">New user</button>
      </div>
      {users.isPending ? <Spinner label="Loading users…" /> : users.error ? (
        <CopyableError message={errorText(users.error)} retry={() => void users.refetch()} />
      ) : (
        <DataTable columns={columns} rows={users.data} rowKey={(u) => u.username} testId="users-table" initialSort={{ key: "username", dir: "asc" }} empty="No accounts." />
      )}
      {dialog && (
        <UserDialog key={dialog.n} editing={dialog.editing} open onClose={() => setDialog(null)} names={names.data ?? []}
          workflows={workflows.data ?? []} defaultProjects={mode.project_name ? [mode.project_name] : []} />
      )}
      <DeleteUser target={deleting} onClose={() => setDeleting(null)} />
    </div>
  );
}
