// The frame of every project page: it asks who is signed in, sends a visitor without a
// session to the sign-in view (and back to the asked page afterwards), shows the no-access
// screen for an account this project refuses, and draws the header, the navigation and
// the page.
import { useEffect, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Link, Navigate, NavLink, Outlet, useLocation, useNavigate, useSearchParams } from "react-router";
import { ApiError, onSessionEvent } from "../../api/core";
import { me as fetchMe } from "../../api/auth";
import { getRunStatus } from "../../api/runs";
import { getCapabilities } from "../../api/shell";
import type { ModeInfo, UserInfo } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { confirmLeave } from "../../components/leaveGuard";
import { PageLoading } from "../../components/Spinner";
import { usePolling } from "../../components/usePolling";
import { Brand } from "../../session/Brand";
import { NoAccess } from "../../session/NoAccess";
import { loginPath, safeNext, sameHostUrl } from "../../session/paths";
import { SignInView } from "../../session/SignInView";
import { signOut } from "../../session/signOut";
import { ThemeToggle } from "../../session/ThemeToggle";
import { UserMenu } from "../../session/UserMenu";
import { hasRole, type ShellContext } from "../shell";
import { authKeys } from "../../api/keys/auth";
import { runsKeys } from "../../api/keys/runs";
import { shellKeys } from "../../api/keys/shell";

interface NavEntry {
  to: string;
  label: string;
  // The path prefixes that belong to the entry.
  match: string[];
  show?: (user: UserInfo) => boolean;
}

const NAV: NavEntry[] = [
  { to: "/", label: "Runs", match: ["/runs"] },
  { to: "/dashboard", label: "Dashboard", match: ["/dashboard"] },
  { to: "/compare", label: "Compare", match: ["/compare"] },
  { to: "/tests", label: "Tests", match: ["/tests"] },
  { to: "/requirements", label: "Requirements", match: ["/requirements"] },
  { to: "/releases", label: "Releases", match: ["/releases"] },
  { to: "/settings/users", label: "Settings", match: ["/settings"], show: (u) => hasRole(u, "admin") },
  { to: "/help", label: "Help", match: ["/help"] },
];

function isCurrent(entry: NavEntry, pathname: string): boolean {
  if (entry.to === "/" && pathname === "/") return true;
  return entry.match.some((m) => pathname === m || pathname.startsWith(`${m}/`));
}

function RunningBadge() {
  const status = usePolling(runsKeys.status, getRunStatus, { intervalMs: 15_000 });
  const running = status.data?.status === "running" || status.data?.status === "queued";
  if (!running) return null;
  return (
    <NavLink to="/" className="badge badge--running" data-testid="running-badge" aria-live="polite">
      <span className="spinner__dot" aria-hidden="true" /> {status.data?.status === "queued" ? "Queued" : "Running"}
      {status.data?.workflow_name ? `: ${status.data.workflow_name}` : ""}
    </NavLink>
  );
}

export default function DashboardLayout({ mode }: { mode: ModeInfo }) {
  const location = useLocation();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const client = useQueryClient();
  const onLoginPage = location.pathname === "/login";
  const here = location.pathname + location.search;
  const [noAccess, setNoAccess] = useState(false);
  // Below 900 px the navigation and the top bar's secondary items fold into one menu.
  const [menuOpen, setMenuOpen] = useState(false);
  useEffect(() => setMenuOpen(false), [location.pathname]);
  useEffect(() => {
    if (!menuOpen) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setMenuOpen(false);
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [menuOpen]);
  const meQuery = useQuery({ queryKey: authKeys.me, queryFn: fetchMe, retry: false, staleTime: Infinity, enabled: !onLoginPage });
  const user = meQuery.data;
  const capabilities = useQuery({
    queryKey: shellKeys.capabilities,
    queryFn: getCapabilities,
    enabled: !!user && !noAccess,
    staleTime: Infinity,
    retry: false,
  });
  const launcherUrl = mode.launcher_port ? sameHostUrl(mode.launcher_port) : null;

  useEffect(() => {
    document.title = mode.project_name ? `${mode.project_name} · ombrix` : "ombrix";
  }, [mode.project_name]);

  useEffect(
    () =>
      onSessionEvent((e) => {
        if (e === "unauthorized") {
          const loc = window.location;
          client.removeQueries({ queryKey: authKeys.me });
          if (loc.pathname !== "/login") navigate(loginPath(loc.pathname + loc.search), { replace: true });
        } else if (e === "no-access") {
          setNoAccess(true);
        }
      }),
    [client, navigate],
  );

  const leave = () => void signOut(user, "/login");

  if (onLoginPage) {
    return (
      <SignInView
        subtitle={mode.project_name}
        ssoError={params.get("error") === "sso"}
        onSignedIn={(u) => {
          client.setQueryData(authKeys.me, u);
          setNoAccess(false);
          navigate(safeNext(params.get("next")), { replace: true });
        }}
      />
    );
  }
  if (meQuery.isPending) return <PageLoading />;
  if (meQuery.error) {
    const err = meQuery.error;
    if (err instanceof ApiError && err.unauthorized) return <Navigate to={loginPath(here)} replace />;
    if (err instanceof ApiError && err.noAccess) return <NoAccess launcherUrl={launcherUrl} onSignOut={leave} />;
    return (
      <main className="auth-page">
        <section className="auth-card">
          <Brand className="auth-card__brand" />
          <CopyableError message={errorText(err)} retry={() => void meQuery.refetch()} />
        </section>
      </main>
    );
  }
  if (noAccess || !user) return <NoAccess launcherUrl={launcherUrl} onSignOut={leave} />;

  const context: ShellContext = { mode, user, capabilities: capabilities.data };
  return (
    <div className={menuOpen ? "frame frame--menu-open" : "frame"}>
      <a className="skip-link" href="#main">Skip to content</a>
      <header className="topbar" data-testid="topbar">
        <NavLink to="/" className="topbar__brand" aria-label="ombrix home" onClick={(e) => !confirmLeave() && e.preventDefault()}>
          <Brand />
        </NavLink>
        {mode.project_name && (
          <span className="topbar__project" data-testid="project-name" title={mode.project_name}>{mode.project_name}</span>
        )}
        <RunningBadge />
        <span className="topbar__spacer" />
        <button
          type="button"
          className="btn btn--ghost topbar__menu"
          aria-expanded={menuOpen}
          aria-controls="main-nav"
          onClick={() => setMenuOpen((o) => !o)}
          data-testid="nav-menu"
        >
          <span aria-hidden="true">☰</span> Menu
        </button>
        <div className="topbar__extras" data-testid="topbar-extras">
          {launcherUrl && (
            <a className="topbar__link" href={launcherUrl} data-testid="launcher-link">
              ← All projects
            </a>
          )}
          <ThemeToggle />
        </div>
        <UserMenu user={user} onSignOut={leave} />
      </header>
      <nav className="sidenav" id="main-nav" aria-label="Main" data-testid="sidenav">
        {NAV.filter((n) => !n.show || n.show(user)).map((n) => {
          const current = isCurrent(n, location.pathname);
          return (
            <Link key={n.to} to={n.to} className={current ? "sidenav__link active" : "sidenav__link"}
              aria-current={current ? "page" : undefined} onClick={(e) => !confirmLeave() && e.preventDefault()}>
              {n.label}
            </Link>
          );
        })}
      </nav>
      <main id="main" className="content" tabIndex={-1}>
        <Outlet context={context} />
      </main>
    </div>
  );
}
