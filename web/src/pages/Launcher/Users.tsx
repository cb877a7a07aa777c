// Accounts of the instance (administrators): create, change role, password and project
// list, delete. Approver and workflow lists are set in a project dashboard and shown here
// read-only.
import { useState, type FormEvent } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { createUser, deleteUser, editUser, listUsers, projectNames, type LauncherUserEdit } from "../../api/launcher";
import type { Role, UserInfo } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { DataTable, type Column } from "../../components/DataTable";
import { Dialog } from "../../components/Dialog";
import { PageHeader } from "../../components/PageHeader";
import { PageLoading } from "../../components/Spinner";
import { useToast } from "../../components/Toast";
import { launcherKeys } from "../../api/keys/launcher";

const ROLES: Role[] = ["viewer", "executor", "admin", "superAdmin"];

function ProjectPicker({ names, value, onChange }: { names: string[]; value: string[]; onChange: (v: string[]) => void }) {
  if (names.length === 0) return <p className="muted">No projects exist yet.</p>;
  return (
    <fieldset>
      <legend>Projects this account may open</legend>
      <div className="checks">
        {names.map((n) => (
          <label key={n} className="choice">
            <input type="checkbox" checked={value.includes(n)}
              onChange={(e) => onChange(e.target.checked ? [...value, n] : value.filter((x) => x !== n))} />
            {n}
          </label>
        ))}
      </div>
    </fieldset>
  );
}

function UserDialog(props: { mode: "create" | "edit"; user: UserInfo | null; open: boolean; names: string[]; onClose: () => void }) {
  const { mode, user, open, names, onClose } = props;
  const client = useQueryClient();
  const toast = useToast();
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [role, setRole] = useState<Role>("executor");
  const [projects, setProjects] = useState<string[]>([]);
  const [loadedFor, setLoadedFor] = useState<string | null>(null);
  const key = mode === "create" ? "(new)" : (user?.username ?? null);
  if (open && loadedFor !== key) {
    setLoadedFor(key);
    setUsername(user?.username ?? "");
    setPassword("");
    setRole(user?.role ?? "executor");
    setProjects(user?.projects ?? []);
  }
  const save = useMutation({
    mutationFn: async () => {
      const withProjects = role === "superAdmin" ? undefined : projects;
      if (mode === "create") return createUser({ username, password, role, projects: withProjects });
      const body: LauncherUserEdit = { role, projects: withProjects };
      if (password !== "") body.password = password;
      return editUser(user!.username, body);
    },
    onSuccess: (answer) => {
      toast(answer.message);
      void client.invalidateQueries({ queryKey: launcherKeys.users });
      setLoadedFor(null);
      onClose();
    },
  });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate();
  };
  const close = () => {
    setLoadedFor(null);
    save.reset();
    onClose();
  };
  return (
    <Dialog open={open} title={mode === "create" ? "New user" : `Edit ${user?.username ?? ""}`} onClose={close} locked={save.isPending} testId="user-dialog">
      <form className="form" onSubmit={submit}>
        {mode === "create" && (
          <label className="field" htmlFor="u-name">
            <span className="field__label">Username</span>
            <input id="u-name" autoComplete="off" value={username} onChange={(e) => setUsername(e.target.value)} data-testid="u-name" />
          </label>
        )}
        <label className="field" htmlFor="u-pass">
          <span className="field__label">{mode === "create" ? "Password" : "New password (blank keeps it)"}</span>
          <input id="u-pass" type="password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} data-testid="u-pass" />
        </label>
        <label className="field" htmlFor="u-role">
          <span className="field__label">Role</span>
          <select id="u-role" value={role} onChange={(e) => setRole(e.target.value as Role)} data-testid="u-role">
            {ROLES.map((r) => <option key={r} value={r}>{r}</option>)}
          </select>
        </label>
        {role === "superAdmin" ? (
          <p className="muted">A super-admin may open every project.</p>
        ) : (
          <ProjectPicker names={names} value={projects} onChange={setProjects} />
        )}
        <CopyableError message={save.error ? errorText(save.error) : null} testId="u-error" />
        <div className="row row--end">
          <button type="button" className="btn btn--ghost" onClick={close} disabled={save.isPending}>Cancel</button>
          <button type="submit" className="btn btn--primary" disabled={save.isPending} data-testid="u-submit">
            {save.isPending ? "Saving…" : mode === "create" ? "Create user" : "Save"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function DeleteDialog({ user, onClose }: { user: UserInfo | null; onClose: () => void }) {
  const client = useQueryClient();
  const toast = useToast();
  const remove = useMutation({
    mutationFn: () => deleteUser(user!.username),
    onSuccess: (answer) => {
      toast(answer.message);
      void client.invalidateQueries({ queryKey: launcherKeys.users });
      onClose();
    },
  });
  const close = () => {
    remove.reset();
    onClose();
  };
  return (
    <Dialog open={user !== null} title={`Delete ${user?.username ?? ""}?`} onClose={close} locked={remove.isPending} testId="delete-dialog">
      <div className="form">
        <p>The account is removed from every project and its sessions end. This cannot be undone.</p>
        <CopyableError message={remove.error ? errorText(remove.error) : null} testId="delete-error" />
        <div className="row row--end">
          <button type="button" className="btn btn--ghost" onClick={close} disabled={remove.isPending}>Cancel</button>
          <button type="button" className="btn btn--danger" onClick={() => remove.mutate()} disabled={remove.isPending} data-testid="delete-confirm">
            {remove.isPending ? "Deleting…" : "Delete"}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

export function Users({ user: me }: { user: UserInfo }) {
  const users = useQuery({ queryKey: launcherKeys.users, queryFn: listUsers, retry: false });
  const names = useQuery({ queryKey: launcherKeys.projectNames, queryFn: projectNames, retry: false });
  const [dialog, setDialog] = useState<{ mode: "create" | "edit"; user: UserInfo | null } | null>(null);
  const [deleting, setDeleting] = useState<UserInfo | null>(null);

  const columns: Column<UserInfo>[] = [
    { key: "username", header: "User", sortable: true, render: (u) => <strong>{u.username}</strong> },
    { key: "role", header: "Role", sortable: true },
    { key: "projects", header: "Projects", value: (u) => (u.projects ? u.projects.join(", ") : "all"),
      render: (u) => (u.projects === undefined ? <span className="muted">all</span> : u.projects.length ? u.projects.join(", ") : <span className="muted">none</span>) },
    { key: "approver", header: "Approver", value: (u) => (u.approver ? "yes" : "no"),
      render: (u) => <span title="set in a project dashboard">{u.approver ? "yes" : "no"}</span> },
    { key: "auth_source", header: "Sign-in", value: (u) => (u.auth_source === "sso" ? "SSO" : "password") },
    { key: "actions", header: "", value: () => "", render: (u) => (
      <div className="row row--end">
        <button type="button" className="btn btn--small" onClick={(e) => { e.stopPropagation(); setDialog({ mode: "edit", user: u }); }}
          aria-label={`Edit ${u.username}`}>Edit</button>
        {u.username !== me.username && (
          <button type="button" className="btn btn--small btn--danger" onClick={(e) => { e.stopPropagation(); setDeleting(u); }}
            aria-label={`Delete ${u.username}`}>Delete</button>
        )}
      </div>
    ) },
  ];

  return (
    <section data-testid="launcher-users">
      <PageHeader title="Users">
        <button type="button" className="btn btn--primary" onClick={() => setDialog({ mode: "create", user: null })} data-testid="new-user">
          New user
        </button>
      </PageHeader>
      <p className="muted">Approver rights and workflow lists are set in a project dashboard.</p>
      {users.isPending ? (
        <PageLoading />
      ) : users.error ? (
        <CopyableError message={errorText(users.error)} retry={() => void users.refetch()} />
      ) : (
        <DataTable columns={columns} rows={users.data} rowKey={(u) => u.username} caption="Users" testId="users-table"
          onOpen={(u) => setDialog({ mode: "edit", user: u })} empty="No accounts." />
      )}
      <UserDialog mode={dialog?.mode ?? "create"} user={dialog?.user ?? null} open={dialog !== null} names={names.data ?? []} onClose={() => setDialog(null)} />
      <DeleteDialog user={deleting} onClose={() => setDeleting(null)} />
    </section>
  );
}
