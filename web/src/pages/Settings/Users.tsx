// The instance's accounts as a project dashboard administers them, with the project's
// workflow grants and the approver flag (components/UserAdmin.tsx).
import { useQuery } from "@tanstack/react-query";
import { createUser, deleteUser, editUser, listUsers, listWorkflows, projectNames } from "../../api/admin";
import { adminKeys } from "../../api/keys/admin";
import { UserAdmin, type UserSource } from "../../components/UserAdmin";
import { useShell } from "../../layouts/shell";

const SOURCE: UserSource = {
  usersKey: adminKeys.users,
  projectNamesKey: adminKeys.projectNames,
  listUsers, projectNames, createUser, editUser, deleteUser,
};

export default function Users() {
  const { user, mode } = useShell();
  const workflows = useQuery({ queryKey: adminKeys.workflows, queryFn: listWorkflows, retry: false });
  return (
    <UserAdmin source={SOURCE} me={user} workflows={workflows.data ?? []} testId="settings-users"
      defaultProjects={mode.project_name ? [mode.project_name] : []} />
  );
}
