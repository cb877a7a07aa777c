// Requirements: the requirement × test matrix from tags, with a verdict per requirement,
// filtered in the URL by days, env and status.
import { useQuery } from "@tanstack/react-query";
import { useEffect } from "react";
import { Link, useSearchParams } from "react-router";
import { analyticsApi, runsApi } from "../../api";
import type { RequirementStatus } from "../../api/types";
import { Donut } from "../../components/Charts";
import { CopyableError, errorText } from "../../components/CopyableError";
import { FilterBar } from "../../components/FilterBar";
import { DEFAULT_ENV_FILTER, envLabel } from "../../components/format";
import { EmptyState, PageHeader } from "../../components/PageHeader";
import { Spinner } from "../../components/Spinner";
import { StatusChip } from "../../components/StatusChip";
import { hasRole, useShell } from "../../layouts/shell";
import { RequirementTests } from "../../components/RequirementTests";
import "../../components/insights.css";
import { analyticsKeys } from "../../api/keys/analytics";
import { runsKeys } from "../../api/keys/runs";

const STATUSES: { value: RequirementStatus; label: string }[] = [
  { value: "met", label: "met" },
  { value: "not_met", label: "not met" },
  { value: "not_verified", label: "not verified" },
];

export default function Requirements() {
  const { user } = useShell();
  const [params] = useSearchParams();
  const query = { days: params.get("days") ?? "", env: params.get("env") ?? "" };
  const status = params.get("status") ?? "";
  const q = useQuery({ queryKey: analyticsKeys.requirements(query), queryFn: () => analyticsApi.requirements(query) });
  const envs = useQuery({ queryKey: runsKeys.windowEnvironments(), queryFn: () => runsApi.listRunEnvironments({ days: 365 }) });
  useEffect(() => {
    document.title = "Requirements · ombrix";
  }, []);
  const list = q.data?.requirements ?? [];
  const count = (s: RequirementStatus) => list.filter((r) => r.status === s).length;
  const shown = list.filter((r) => !status || r.status === status);
  return (
    <section data-testid="page-requirements" className="section-stack">
      <PageHeader title="Requirements" />
      <FilterBar
        fields={[
          { name: "days", label: "Days", type: "select", allLabel: "30 days", options: ["7", "14", "90", "180", "365"].map((d) => ({ value: d, label: `${d} days` })) },
          {
            name: "env",
            label: "Env",
            type: "select",
            allLabel: "All envs",
            options: (envs.data ?? []).map((e) => ({ value: e.env === "" ? DEFAULT_ENV_FILTER : e.env, label: envLabel(e.env) })),
          },
          { name: "status", label: "Status", type: "select", allLabel: "Any status", options: STATUSES },
        ]}
      />
      {q.isPending ? (
        <Spinner />
      ) : q.isError ? (
        <CopyableError message={errorText(q.error)} retry={() => void q.refetch()} />
      ) : q.data.prefixes.length === 0 ? (
        <EmptyState title="No requirement prefixes configured" testId="no-prefixes">
          Requirements are read from test tags that begin with a prefix such as "REQ-".{" "}
          {hasRole(user, "admin") ? <Link to="/settings/project">Set the prefixes in the project settings.</Link> : "An administrator sets them in the project settings."}
        </EmptyState>
      ) : (
        <>
          <div className="grid-2">
            <section className="card">
              <div className="kpis">
                <div className="kpi" data-testid="count-met">
                  <div className="kpi__value">{count("met")}</div>
                  <div className="kpi__label">met</div>
                </div>
                <div className="kpi" data-testid="count-not-met">
                  <div className="kpi__value">{count("not_met")}</div>
                  <div className="kpi__label">not met</div>
                </div>
                <div className="kpi" data-testid="count-not-verified">
                  <div className="kpi__value">{count("not_verified")}</div>
                  <div className="kpi__label">not verified</div>
                </div>
                <div className="kpi">
                  <div className="kpi__value">{list.filter((r) => r.flaky).length}</div>
                  <div className="kpi__label">flaky</div>
                </div>
              </div>
              <p className="muted">
                Prefixes: <span className="mono">{q.data.prefixes.join(", ")}</span> · last {q.data.days} days
              </p>
            </section>
            <section className="card">
              <Donut
                caption="Requirement verdicts"
                slices={[
                  { name: "met", value: count("met"), color: "ok" },
                  { name: "not met", value: count("not_met"), color: "bad" },
                  { name: "not verified", value: count("not_verified"), color: "muted" },
                ]}
              />
            </section>
          </div>
          {list.length === 0 ? (
            <EmptyState title="No requirements found">No test of this window carries a tag beginning with {q.data.prefixes.join(" or ")}.</EmptyState>
          ) : shown.length === 0 ? (
            <EmptyState title="No requirement has this status" />
          ) : (
            <div className="section-stack">
              {shown.map((r) => (
                <details key={r.id} className="card" open={shown.length <= 20} data-testid={`requirement-${r.id}`}>
                  <summary className="row" style={{ cursor: "pointer" }}>
                    <strong className="mono">{r.id}</strong>
                    <StatusChip status={r.status} testId={`requirement-status-${r.id}`} />
                    {r.flaky && <span className="chip chip--warn">≈ flaky</span>}
                    <span className="muted">
                      {r.tests.length} {r.tests.length === 1 ? "test" : "tests"}
                    </span>
                  </summary>
                  <RequirementTests requirement={r} />
                </details>
              ))}
            </div>
          )}
        </>
      )}
    </section>
  );
}
