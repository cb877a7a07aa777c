// CrossRun: comparisons across runs. Diff (/compare?a=&b=), the last green run
// (/compare/baseline?ref=&env=), daily stability, error patterns and what fails now. The
// picked runs and filters live in the URL, so a reload or a shared link shows the same.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { Link, NavLink, useParams } from "react-router";
import { analyticsApi, runsApi } from "../../api";
import type { RunSummary } from "../../api/types";
import { MeterBar, StabilityChart } from "../../components/Charts";
import { CopyableError, errorText } from "../../components/CopyableError";
import { DataTable } from "../../components/DataTable";
import { DEFAULT_ENV_FILTER, envLabel, percent } from "../../components/format";
import { EmptyState, PageHeader } from "../../components/PageHeader";
import { useFailingNow, type FailingNow } from "../../components/failingNow";
import { RunPicker, runLabel } from "../../components/RunPicker";
import { Spinner } from "../../components/Spinner";
import { useWindowFilters, WindowFilterBar } from "../../components/WindowFilterBar";
import { putParam, useQueryParams } from "../../components/useQueryParams";
import { DiffView } from "./DiffView";
import "../../components/insights.css";
import { analyticsKeys } from "../../api/keys/analytics";
import { runsKeys } from "../../api/keys/runs";

const VIEWS = [
  { to: "/compare", label: "Diff", view: undefined },
  { to: "/compare/baseline", label: "Baseline", view: "baseline" },
  { to: "/compare/stability", label: "Stability", view: "stability" },
  { to: "/compare/errors", label: "Errors", view: "errors" },
  { to: "/compare/failing", label: "Failing now", view: "failing" },
];

function useRuns() {
  return useQuery({ queryKey: runsKeys.query({}), queryFn: () => runsApi.listRuns() });
}

const sameWorkflow = (a: RunSummary | undefined, b: RunSummary) => !!a && (a.workflow ?? "") === (b.workflow ?? "");

function Diff() {
  const [params, change] = useQueryParams();
  const a = params.get("a") ?? "";
  const b = params.get("b") ?? "";
  const runs = useRuns();
  const diff = useQuery({ queryKey: analyticsKeys.diff(a, b), queryFn: () => analyticsApi.runDiff(a, b), enabled: !!a && !!b });
  const set = (key: "a" | "b", value: string) =>
    change((next) => {
      putParam(next, key, value);
      // A new base run of another workflow drops the compared run: the server compares
      // runs of one workflow only.
      const newA = key === "a" ? runs.data?.find((r) => r.id === value) : undefined;
      const oldB = runs.data?.find((r) => r.id === next.get("b"));
      if (newA && oldB && (!sameWorkflow(newA, oldB) || oldB.id === newA.id)) next.delete("b");
    });
  if (runs.isPending) return <Spinner />;
  if (runs.isError) return <CopyableError message={errorText(runs.error)} retry={() => void runs.refetch()} />;
  const list = runs.data;
  const aRun = list.find((r) => r.id === a);
  // Only the other runs of the base run's workflow can be compared with it.
  const bList = aRun ? list.filter((r) => sameWorkflow(aRun, r) && r.id !== aRun.id) : list;
  return (
    <div className="section-stack">
      <div className="card pickers">
        <RunPicker label="Base run (a)" runs={list} value={a} onChange={(v) => set("a", v)} testId="pick-a" />
        <RunPicker label="Compared run (b)" runs={bList} value={b} onChange={(v) => set("b", v)} testId="pick-b" />
        {a && b && (
          <button type="button" className="btn btn--ghost" onClick={() =>
              change((next) => {
                next.set("a", b);
                next.set("b", a);
              })
            }>
            Swap
          </button>
        )}
      </div>
      {list.length === 0 ? (
        <EmptyState title="No runs yet">Comparisons need stored runs. Start a run from the Runs page.</EmptyState>
      ) : !a || !b ? (
        <EmptyState title="Pick two runs" testId="diff-prompt">
          Choose a base run and a later run of the same workflow to see what changed between them.
        </EmptyState>
      ) : diff.isPending ? (
        <Spinner label="Comparing…" />
      ) : diff.isError ? (
        <CopyableError message={errorText(diff.error)} retry={() => void diff.refetch()} testId="diff-error" />
      ) : (
        <DiffView diff={diff.data} />
      )}
    </div>
  );
}

// Why no green run was found: the rule, and how many earlier runs of the workflow it saw.
function BaselineRule({ current, runs }: { current: RunSummary; runs: RunSummary[] }) {
  const earlier = runs.filter((r) => sameWorkflow(current, r) && r.timestamp < current.timestamp);
  const workflow = current.workflow_name || current.workflow || "no workflow";
  return (
    <p className="card muted" style={{ margin: 0 }} data-testid="baseline-rule">
      The last green run is the newest earlier run of the same workflow ({workflow}) without failed tests.{" "}
      {earlier.length === 0
        ? "This is the first stored run of that workflow, so there is nothing to compare it with yet."
        : `None of its ${earlier.length} earlier ${earlier.length === 1 ? "run" : "runs"} passed without failures.`}
    </p>
  );
}

function Baseline() {
  const [params, change] = useQueryParams();
  const ref = params.get("ref") ?? "";
  const env = params.get("env") ?? "";
  const runs = useRuns();
  const query = { ref, env };
  const q = useQuery({ queryKey: analyticsKeys.baseline(query), queryFn: () => analyticsApi.runBaseline(query) });
  const set = (key: string, value: string) => change((next) => putParam(next, key, value));
  return (
    <div className="section-stack">
      <div className="card pickers">
        <RunPicker label="Run" runs={runs.data ?? []} value={ref} onChange={(v) => set("ref", v)} testId="pick-ref" placeholder="The newest run" />
      </div>
      {q.isPending ? (
        <Spinner label="Looking for the last green run…" />
      ) : q.isError ? (
        <CopyableError message={errorText(q.error)} retry={() => void q.refetch()} testId="baseline-error" />
      ) : !q.data.current ? (
        <EmptyState title="No runs yet" testId="baseline-empty">
          There is no run to compare with a green one.
        </EmptyState>
      ) : (
        <>
          <dl className="card facts" data-testid="baseline-facts">
            <dt>Run</dt>
            <dd>
              <Link to={`/runs/${encodeURIComponent(q.data.current.id)}`} data-testid="baseline-current">
                {q.data.current.id}
              </Link>{" "}
              <span className="muted">{runLabel(q.data.current, false)}</span>
            </dd>
            <dt>Last green run</dt>
            <dd>
              {q.data.baseline ? (
                <Link to={`/runs/${encodeURIComponent(q.data.baseline.id)}`} data-testid="baseline-id">
                  {q.data.baseline.id}
                </Link>
              ) : (
                <span data-testid="baseline-message">{q.data.message ?? "None"}</span>
              )}
            </dd>
          </dl>
          {!q.data.baseline && <BaselineRule current={q.data.current} runs={runs.data ?? []} />}
          {q.data.baseline && q.data.diff && (
            <>
              <p className="muted" style={{ margin: 0 }}>
                <Link to={`/compare?a=${encodeURIComponent(q.data.baseline.id)}&b=${encodeURIComponent(q.data.current.id)}`}>Open as a diff</Link>
              </p>
              <DiffView diff={q.data.diff} aLabel="green" bLabel="this run" />
            </>
          )}
        </>
      )}
      {env && <p className="muted">Env: {env === DEFAULT_ENV_FILTER ? envLabel("") : env}</p>}
    </div>
  );
}

function StabilityView() {
  const f = useWindowFilters();
  const q = useQuery({ queryKey: analyticsKeys.stability(f), queryFn: () => analyticsApi.stability(f) });
  return (
    <div className="section-stack">
      <WindowFilterBar dayChoices={["7", "14", "60", "90", "180", "365"]} />
      {q.isPending ? (
        <Spinner />
      ) : q.isError ? (
        <CopyableError message={errorText(q.error)} retry={() => void q.refetch()} />
      ) : (
        <>
          <section className="card">
            <p className="muted" style={{ marginTop: 0 }}>
              {q.data.summary.totalRuns} runs · {q.data.summary.passedRuns} passed · {q.data.summary.failedRuns} failed · run pass rate{" "}
              {q.data.summary.totalRuns ? percent(q.data.summary.runPassRate) : "—"} · test pass rate{" "}
              {q.data.summary.totalRuns ? percent(q.data.summary.testPassRate) : "—"}
            </p>
            <StabilityChart points={q.data.points} height={280} />
          </section>
          <DataTable
            testId="stability-table"
            rows={[...q.data.points].reverse()}
            rowKey={(p) => p.date}
            copyable
            columns={[
              { key: "date", header: "Day", sortable: true },
              { key: "runs", header: "Runs", sortable: true },
              { key: "passedRuns", header: "Passed", sortable: true },
              { key: "failedRuns", header: "Failed", sortable: true },
              { key: "passRate", header: "Run pass rate", sortable: true, render: (p) => (p.runs ? percent(p.passRate) : "—") },
              { key: "testPassRate", header: "Test pass rate", sortable: true, render: (p) => (p.runs ? percent(p.testPassRate) : "—") },
            ]}
          />
        </>
      )}
    </div>
  );
}

function ErrorsView() {
  const f = useWindowFilters();
  const q = useQuery({ queryKey: analyticsKeys.errors(f, 50), queryFn: () => analyticsApi.errorGroups({ ...f, limit: 50 }) });
  const [open, setOpen] = useState<string | null>(null);
  return (
    <div className="section-stack">
      <WindowFilterBar />
      {q.isPending ? (
        <Spinner />
      ) : q.isError ? (
        <CopyableError message={errorText(q.error)} retry={() => void q.refetch()} />
      ) : q.data.groups.length === 0 ? (
        <EmptyState title="No errors in this window">No failed test left an error message in the runs of these days.</EmptyState>
      ) : (
        <ul className="list-plain" data-testid="error-groups">
          {q.data.groups.map((g) => (
            <li key={g.pattern} className="card" style={{ flexDirection: "column", alignItems: "stretch" }} data-testid="error-group">
              <div className="row">
                <button type="button" className="btn btn--small btn--ghost" aria-expanded={open === g.pattern} onClick={() => setOpen(open === g.pattern ? null : g.pattern)}>
                  {open === g.pattern ? "▾" : "▸"}
                </button>
                <code className="mono grow truncate" title={g.pattern}>
                  {g.pattern}
                </code>
                <MeterBar value={g.count} max={q.data.groups[0].count} tone="bad" label={`${g.count} occurrences`} />
                <span className="muted">{g.count}×</span>
              </div>
              {open === g.pattern && (
                <DataTable
                  rows={g.tests}
                  rowKey={(t) => t.key}
                  columns={[
                    { key: "title", header: "Test", render: (t) => <Link to={`/tests?key=${encodeURIComponent(t.key)}`}>{t.title}</Link> },
                    { key: "file", header: "File", className: "mono" },
                    { key: "project", header: "Project" },
                    { key: "occurrences", header: "Occurrences", sortable: true },
                    { key: "lastRunId", header: "Last run", render: (t) => <Link to={`/runs/${encodeURIComponent(t.lastRunId)}`}>{t.lastRunId}</Link> },
                  ]}
                />
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function FailingView() {
  const f = useWindowFilters();
  const q = useFailingNow(f);
  const where = (d: FailingNow) => (d.run_ids.length > 1 ? "the newest run of each workflow" : "the newest run");
  return (
    <div className="section-stack">
      <WindowFilterBar />
      {q.isPending ? (
        <Spinner />
      ) : q.isError ? (
        <CopyableError message={errorText(q.error)} retry={() => void q.refetch()} />
      ) : q.data.run_ids.length === 0 ? (
        <EmptyState title="No runs in this window" />
      ) : (
        <>
          <p className="muted" style={{ margin: 0 }} data-testid="failing-summary">
            {q.data.total_failing} failing in {where(q.data)}{" "}
            {q.data.run_ids.map((id, i) => (
              <span key={id}>
                {i > 0 && ", "}
                <Link to={`/runs/${encodeURIComponent(id)}`}>{id}</Link>
              </span>
            ))}
          </p>
          <DataTable
            testId="failing-table"
            rows={q.data.failures}
            rowKey={(t) => t.key}
            empty={`Nothing fails in ${where(q.data)}.`}
            columns={[
              { key: "title", header: "Test", render: (t) => <Link to={`/tests?key=${encodeURIComponent(t.key)}`}>{t.title}</Link> },
              { key: "file", header: "File", className: "mono" },
              { key: "project", header: "Project" },
              {
                key: "streak",
                header: "Failing for",
                sortable: true,
                render: (t) => (
                  <span className="row">
                    <MeterBar value={t.streak} max={Math.max(...q.data.failures.map((x) => x.streak))} tone="bad" label={`${t.streak} runs`} />
                    {t.streak} {t.streak === 1 ? "run" : "runs"}
                  </span>
                ),
              },
              { key: "fresh", header: "", render: (t) => (t.fresh ? <span className="badge badge--running">new</span> : "") },
            ]}
          />
        </>
      )}
    </div>
  );
}

export default function CrossRun() {
  const { view } = useParams();
  useEffect(() => {
    document.title = "Compare · ombrix";
  }, []);
  const known = VIEWS.some((v) => v.view === view);
  return (
    <section data-testid="page-compare" className="section-stack">
      <PageHeader title="Compare runs" />
      <nav className="tabs" aria-label="Comparison views" style={{ marginLeft: 0 }}>
        {VIEWS.map((v) => (
          <NavLink key={v.to} to={v.to} end className={({ isActive }) => (isActive ? "tabs__tab tabs__tab--on" : "tabs__tab")} data-testid={`compare-tab-${v.view ?? "diff"}`}>
            {v.label}
          </NavLink>
        ))}
      </nav>
      {!known ? (
        <EmptyState title="Page not found">There is no comparison view "{view}".</EmptyState>
      ) : view === "baseline" ? (
        <Baseline />
      ) : view === "stability" ? (
        <StabilityView />
      ) : view === "errors" ? (
        <ErrorsView />
      ) : view === "failing" ? (
        <FailingView />
      ) : (
        <Diff />
      )}
    </section>
  );
}

