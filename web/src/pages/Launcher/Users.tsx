// The instance's accounts as the launcher administers them (components/UserAdmin.tsx):
// approver rights and workflow lists are set in a project dashboard and only shown here.
import { createUser, deleteUser, editUser, listUsers, projectNames } from "../../api/launcher";
import { launcherKeys } from "../../api/keys/launcher";
import type { UserInfo } from "../../api/types";
import { PageHeader } from "../../components/PageHeader";
import { UserAdmin, type UserSource } from "../../components/UserAdmin";

const SOURCE: UserSource = {
  usersKey: launcherKeys.users,
  projectNamesKey: launcherKeys.projectNames,
  listUsers, projectNames, createUser, editUser, deleteUser,
};

export function Users({ user }: { user: UserInfo }) {
  return (
    <section>
      <PageHeader title="Users" />
      <UserAdmin source={SOURCE} me={user} workflows={null} defaultProjects={[]} testId="launcher-users" />
    </section>
  );
}
