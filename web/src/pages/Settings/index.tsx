// The administration area of a project dashboard: one section per settings object, each
// at /settings/<section>. Sections are gated by role: env files need an executor, the
// sign-in settings a super-admin, everything else an admin; a section the account may not
// open says so instead of offering dead buttons.
import "./settings.css";
import { Suspense, type ComponentType } from "react";
import { Link, useParams } from "react-router";
import type { Role } from "../../api/types";
import { EmptyState, PageHeader } from "../../components/PageHeader";
import { lazyPage } from "../../components/RouteBoundary";
import { confirmLeave } from "../../components/leaveGuard";
import { PageLoading } from "../../components/Spinner";
import { hasRole, useShell } from "../../layouts/shell";

interface Section {
  id: string;
  label: string;
  min: Role;
  Page: ComponentType;
}

const SECTIONS: Section[] = [
  { id: "users", label: "Users", min: "admin", Page: lazyPage(() => import("./Users")) },
  { id: "workflows", label: "Workflows", min: "admin", Page: lazyPage(() => import("./Workflows")) },
  { id: "project", label: "Project", min: "admin", Page: lazyPage(() => import("./Project")) },
  { id: "envfiles", label: "Env files", min: "executor", Page: lazyPage(() => import("./EnvFiles")) },
  { id: "secrets", label: "Secrets", min: "superAdmin", Page: lazyPage(() => import("./Secrets")) },
  { id: "git", label: "Git", min: "admin", Page: lazyPage(() => import("./Git")) },
  { id: "xray", label: "Xray", min: "admin", Page: lazyPage(() => import("./Xray")) },
  { id: "reportportal", label: "ReportPortal", min: "admin", Page: lazyPage(() => import("./ReportPortal")) },
  { id: "notifications", label: "Notifications", min: "admin", Page: lazyPage(() => import("./Notifications")) },
  { id: "metrics", label: "Metrics", min: "superAdmin", Page: lazyPage(() => import("./Metrics")) },
  { id: "signin", label: "Sign-in", min: "superAdmin", Page: lazyPage(() => import("./SignIn")) },
  { id: "maintenance", label: "Maintenance", min: "admin", Page: lazyPage(() => import("./Maintenance")) },
];

export default function Settings() {
  const { section = "users" } = useParams();
  const { user } = useShell();
  const visible = SECTIONS.filter((s) => hasRole(user, s.min));
  const current = SECTIONS.find((s) => s.id === section);
  let body;
  if (!current) {
    body = <EmptyState title="No such settings section" testId="settings-unknown">Pick a section from the list.</EmptyState>;
  } else if (!hasRole(user, current.min)) {
    body = (
      <EmptyState title={`You need the ${current.min === "superAdmin" ? "superAdmin" : current.min} role`} testId="settings-forbidden">
        Your account ({user.role}) cannot open this section. Ask an administrator if you need a change here.
      </EmptyState>
    );
  } else {
    const Page = current.Page;
    body = (
      <Suspense fallback={<PageLoading />}>
        <Page />
      </Suspense>
    );
  }
  return (
    <section data-testid="page-settings" className="settings">
      <PageHeader title={current ? `Settings · ${current.label}` : "Settings"} />
      <div className="settings__layout">
        <nav className="settings__nav" aria-label="Settings sections" data-testid="settings-nav">
          {visible.map((s) => (
            <Link key={s.id} to={`/settings/${s.id}`} data-testid={`settings-nav-${s.id}`}
              className={s.id === section ? "settings__link active" : "settings__link"}
              aria-current={s.id === section ? "page" : undefined}
              onClick={(e) => {
                if (!confirmLeave("Leave this section? Unsaved changes are lost.")) e.preventDefault();
              }}>
              {s.label}
            </Link>
          ))}
        </nav>
        <div className="settings__body" key={section}>{body}</div>
      </div>
    </section>
  );
}
