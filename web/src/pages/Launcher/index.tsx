// The launcher (main port of a multi-project instance): sign in once, open a project's
// dashboard, and for administrators the projects, accounts and the instance SSH key. The
// launcher serves only "/", so the view is kept in the query: /?view=projects|users|sshkey.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useSearchParams } from "react-router";
import { me as fetchMe } from "../../api/auth";
import { ApiError } from "../../api/core";
import type { ModeInfo, UserInfo } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { PageLoading } from "../../components/Spinner";
import { hasRole } from "../../layouts/shell";
import { Brand } from "../../session/Brand";
import { SignInView } from "../../session/SignInView";
import { signOut } from "../../session/signOut";
import { ThemeToggle } from "../../session/ThemeToggle";
import { UserMenu } from "../../session/UserMenu";
import { Projects } from "./Projects";
import { SshKey } from "./SshKey";
import { Users } from "./Users";
import { authKeys } from "../../api/keys/auth";

type View = "projects" | "users" | "sshkey";

function views(user: UserInfo): { id: View; label: string }[] {
  const list: { id: View; label: string }[] = [{ id: "projects", label: "Projects" }];
  if (hasRole(user, "admin")) list.push({ id: "users", label: "Users" });
  if (hasRole(user, "superAdmin")) list.push({ id: "sshkey", label: "SSH key" });
  return list;
}

export default function Launcher({ mode }: { mode: ModeInfo }) {
  const client = useQueryClient();
  const [params, setParams] = useSearchParams();
  const meQuery = useQuery({ queryKey: authKeys.me, queryFn: fetchMe, retry: false, staleTime: Infinity });

  if (meQuery.isPending) return <PageLoading />;
  if (meQuery.error) {
    if (meQuery.error instanceof ApiError && meQuery.error.unauthorized) {
      // The identity provider's redirects land on /login, which the launcher does not
      // serve: single sign-on starts from a project dashboard instead.
      return <SignInView allowSso={false} subtitle="All projects" onSignedIn={(u) => client.setQueryData(authKeys.me, u)} />;
    }
    return (
      <main className="auth-page">
        <section className="auth-card">
          <Brand className="auth-card__brand" />
          <CopyableError message={errorText(meQuery.error)} retry={() => void meQuery.refetch()} />
        </section>
      </main>
    );
  }
  const user = meQuery.data;
  const available = views(user);
  const asked = params.get("view") as View | null;
  const view: View = available.some((v) => v.id === asked) ? (asked as View) : "projects";
  const leave = () => void signOut(user, "/");

  return (
    <div className="launcher" data-testid="page-launcher">
      <header className="topbar">
        <Brand />
        <span className="topbar__project">All projects</span>
        <nav className="tabs" aria-label="Launcher">
          {available.map((v) => (
            <a
              key={v.id}
              href={v.id === "projects" ? "/" : `/?view=${v.id}`}
              className={view === v.id ? "tabs__tab tabs__tab--on" : "tabs__tab"}
              aria-current={view === v.id ? "page" : undefined}
              data-testid={`view-${v.id}`}
              onClick={(e) => {
                e.preventDefault();
                setParams(v.id === "projects" ? {} : { view: v.id });
              }}
            >
              {v.label}
            </a>
          ))}
        </nav>
        <span className="topbar__spacer" />
        <ThemeToggle />
        <UserMenu user={user} onSignOut={leave} />
      </header>
      <main id="main" className="launcher__main">
        {view === "projects" && <Projects user={user} />}
        {view === "users" && <Users user={user} />}
        {view === "sshkey" && <SshKey />}
      </main>
      <footer className="launcher__footer muted">ombrix {mode.version}</footer>
    </div>
  );
}
