// Tests: the catalog of every test seen in the window (/tests, filtered in the URL by
// days, env, text and tag), one test's history (?key=), and the flakiest tests
// (/tests/flaky with minRuns and limit).
import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo } from "react";
import { Link, NavLink, useLocation, useSearchParams } from "react-router";
import { analyticsApi, runsApi } from "../../api";
import type { CatalogTest, TestStat } from "../../api/types";
import { MeterBar } from "../../components/MeterBar";
import { CopyableError, errorText } from "../../components/CopyableError";
import { DataTable, type Column } from "../../components/DataTable";
import { TagChips } from "../../components/TagChips";
import { useUrlSort } from "../../components/useUrlSort";
import { putParam, useQueryParams } from "../../components/useQueryParams";
import { FilterBar } from "../../components/FilterBar";
import { DEFAULT_ENV_FILTER, duration, envLabel, percent, relativeTime, utcTitle } from "../../components/format";
import { EmptyState, PageHeader } from "../../components/PageHeader";
import { Spinner } from "../../components/Spinner";
import { StatusChip } from "../../components/StatusChip";
import { TestDetail } from "./TestDetail";
import "../../components/insights.css";
import { analyticsKeys } from "../../api/keys/analytics";
import { runsKeys } from "../../api/keys/runs";

function useEnvOptions() {
  const envs = useQuery({ queryKey: runsKeys.windowEnvironments(), queryFn: () => runsApi.listRunEnvironments({ days: 365 }) });
  return (envs.data ?? []).map((e) => ({ value: e.env === "" ? DEFAULT_ENV_FILTER : e.env, label: envLabel(e.env) }));
}

const DAYS = ["7", "14", "90", "180", "365"].map((d) => ({ value: d, label: `${d} days` }));

// Text matches the title path, file or a tag; the tag filter matches a tag with or without "@".
export function matchesCatalog(t: CatalogTest, text: string, tag: string): boolean {
  const needle = text.trim().toLowerCase();
  if (needle && ![t.titlePath, t.file, ...t.tags].some((s) => s.toLowerCase().includes(needle))) return false;
  const wanted = tag.trim().replace(/^@/, "").toLowerCase();
  if (wanted && !t.tags.some((s) => s.replace(/^@/, "").toLowerCase() === wanted)) return false;
  return true;
}

const catalogColumns: Column<CatalogTest>[] = [
  { key: "titlePath", header: "Test", priority: 1, sortable: true, render: (t) => <span className="cell-clip" title={t.titlePath}>{t.titlePath}</span> },
  { key: "file", header: "File", priority: 3, sortable: true, className: "mono" },
  { key: "project", header: "Project", priority: 3, sortable: true },
  { key: "tags", header: "Tags", priority: 3, value: (t) => t.tags.join(" "), render: (t) => <TagChips tags={t.tags} testId="catalog-tag" /> },
  { key: "runs", header: "Runs", priority: 2, sortable: true },
  { key: "passRate", header: "Pass rate", priority: 1, sortable: true, value: (t) => t.passRate ?? -1, render: (t) => percent(t.passRate) },
  { key: "lastStatus", header: "Last", priority: 2, render: (t) => <StatusChip status={t.lastStatus} /> },
  { key: "lastSeen", header: "Last seen", priority: 2, sortable: true, render: (t) => <span className="nowrap" title={utcTitle(t.lastSeen)}>{relativeTime(t.lastSeen)}</span> },
  { key: "firstSeen", header: "First seen", priority: 3, sortable: true, render: (t) => <span className="nowrap" title={utcTitle(t.firstSeen)}>{relativeTime(t.firstSeen)}</span> },
  { key: "workflows", header: "Workflows", priority: 3, value: (t) => t.workflows.join(", ") },
];

function Catalog() {
  const [params, change] = useQueryParams();
  const days = params.get("days") ?? "";
  const env = params.get("env") ?? "";
  const key = params.get("key");
  const query = { days, env };
  const q = useQuery({ queryKey: analyticsKeys.catalog(query), queryFn: () => analyticsApi.catalog(query) });
  const envOptions = useEnvOptions();
  const text = params.get("q") ?? "";
  const tag = params.get("tag") ?? "";
  const rows = useMemo(() => (q.data?.tests ?? []).filter((t) => matchesCatalog(t, text, tag)), [q.data, text, tag]);
  const sort = useUrlSort({ key: "titlePath", dir: "asc" });
  const open = (k: string | null) => change((next) => putParam(next, "key", k));
  return (
    <div className="section-stack">
      <FilterBar
        fields={[
          { name: "q", label: "Search", placeholder: "title, file or tag  ( / )" },
          { name: "tag", label: "Tag", placeholder: "@smoke" },
          { name: "days", label: "Days", type: "select", allLabel: "30 days", options: DAYS },
          { name: "env", label: "Env", type: "select", allLabel: "All envs", options: envOptions },
        ]}
      />
      {key && <TestDetail testKey={key} env={env} onClose={() => open(null)} />}
      {q.isPending ? (
        <Spinner />
      ) : q.isError ? (
        <CopyableError message={errorText(q.error)} retry={() => void q.refetch()} />
      ) : q.data.tests.length === 0 ? (
        <EmptyState title="No tests in this window">No stored run of the last {q.data.days} days holds a test. Widen the window or start a run.</EmptyState>
      ) : (
        <>
          <p className="muted" style={{ margin: 0 }} data-testid="catalog-count">
            {rows.length} of {q.data.tests.length} tests
          </p>
          <DataTable
            testId="catalog"
            columns={catalogColumns}
            rows={rows}
            rowKey={(t) => t.testKey}
            onOpen={(t) => open(t.testKey)}
            empty="No test matches the filters."
            {...sort}
            copyable
          />
        </>
      )}
    </div>
  );
}

const flakyColumns: Column<TestStat>[] = [
  { key: "title", header: "Test", priority: 1, render: (t) => <Link to={`/tests?key=${encodeURIComponent(t.key)}`}>{t.title}</Link> },
  { key: "file", header: "File", priority: 3, className: "mono" },
  { key: "project", header: "Project", priority: 3 },
  {
    key: "flakeRate",
    header: "Flake rate",
    priority: 1,
    sortable: true,
    render: (t) => (
      <span className="row">
        <MeterBar value={t.flakeRate} max={1} tone="warn" label={`flake rate ${percent(t.flakeRate)}`} />
        {percent(t.flakeRate)}
      </span>
    ),
  },
  { key: "failed", header: "Failed", priority: 2, sortable: true },
  { key: "passRate", header: "Pass rate", priority: 3, sortable: true, value: (t) => t.passRate ?? -1, render: (t) => percent(t.passRate) },
  { key: "totalRuns", header: "Runs", priority: 2, sortable: true },
  { key: "avgDurationMs", header: "Avg duration", priority: 3, sortable: true, render: (t) => duration(t.avgDurationMs) },
  { key: "lastStatus", header: "Last", priority: 2, render: (t) => <StatusChip status={t.lastStatus} /> },
  { key: "lastRunId", header: "Last run", priority: 3, className: "nowrap", render: (t) => <Link to={`/runs/${encodeURIComponent(t.lastRunId)}`}>{t.lastRunId}</Link> },
];

function Flaky() {
  const [params] = useSearchParams();
  const query = {
    days: params.get("days") ?? "",
    env: params.get("env") ?? "",
    workflow: params.get("workflow") ?? "",
    minRuns: params.get("minRuns") ?? "",
    limit: params.get("limit") ?? "",
  };
  const q = useQuery({ queryKey: analyticsKeys.testStats(query), queryFn: () => analyticsApi.testStats(query) });
  const envOptions = useEnvOptions();
  const sort = useUrlSort();
  return (
    <div className="section-stack">
      <FilterBar
        fields={[
          { name: "days", label: "Days", type: "select", allLabel: "30 days", options: DAYS },
          { name: "env", label: "Env", type: "select", allLabel: "All envs", options: envOptions },
          { name: "minRuns", label: "Min runs", type: "select", allLabel: "3", options: ["1", "2", "5", "10", "20"].map((v) => ({ value: v, label: v })) },
          { name: "limit", label: "Show", type: "select", allLabel: "20", options: ["10", "50", "100", "200"].map((v) => ({ value: v, label: v })) },
        ]}
      />
      {q.isPending ? (
        <Spinner />
      ) : q.isError ? (
        <CopyableError message={errorText(q.error)} retry={() => void q.refetch()} />
      ) : (
        <>
          <p className="muted" style={{ margin: 0 }}>
            {q.data.summary.totalTests} tests with at least {q.data.summary.minRuns} runs in {q.data.summary.days} days, flakiest first.
          </p>
          <DataTable testId="flaky" columns={flakyColumns} rows={q.data.tests} rowKey={(t) => t.key} empty="No test has enough runs in this window." {...sort} copyable />
        </>
      )}
    </div>
  );
}

export default function Tests() {
  const { pathname } = useLocation();
  const flaky = pathname.endsWith("/flaky");
  useEffect(() => {
    document.title = "Tests · ombrix";
  }, []);
  return (
    <section data-testid="page-tests" className="section-stack">
      <PageHeader title="Tests" />
      <nav className="tabs" aria-label="Test views" style={{ marginLeft: 0 }}>
        <NavLink to="/tests" end className={({ isActive }) => (isActive ? "tabs__tab tabs__tab--on" : "tabs__tab")} data-testid="tests-tab-catalog">
          Catalog
        </NavLink>
        <NavLink to="/tests/flaky" className={({ isActive }) => (isActive ? "tabs__tab tabs__tab--on" : "tabs__tab")} data-testid="tests-tab-flaky">
          Flaky
        </NavLink>
      </nav>
      {flaky ? <Flaky /> : <Catalog />}
    </section>
  );
}
