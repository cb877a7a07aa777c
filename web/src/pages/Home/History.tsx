// The run history: newest first, refreshed every 5 s (the browser revalidates with the
// list's ETag, so an unchanged list costs a 304). The workflow and env filters go to the
// server; status, date and text are filtered here. All filters live in the query string.
// The table is virtual: a history of ten thousand runs puts a screenful of rows in the page,
// and a search keystroke filters the list without drawing every row again.
import { useDeferredValue, useEffect, useMemo, useState } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { useQuery } from "@tanstack/react-query";
import * as runs from "../../api/runs";
import type { ActiveReport, RunSummary } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { DataTable, type Column } from "../../components/DataTable";
import { FilterBar } from "../../components/FilterBar";
import { RunCharts } from "../../components/RunCharts";
import { Spinner } from "../../components/Spinner";
import { usePolling } from "../../components/usePolling";
import { DEFAULT_ENV_FILTER, countdown, duration, envLabel, localTime, relativeTime, utcTitle } from "../../components/format";
import { hasRole, useShell } from "../../layouts/shell";
import { runOutcome } from "../../components/runOutcome";
import { runsKeys } from "../../api/keys/runs";

const runPath = (id: string) => `/runs/${encodeURIComponent(id)}`;

export function useActiveReports() {
  return usePolling(runsKeys.activeReports, runs.listActiveReports, { intervalMs: 10_000 });
}

// Seconds left of an active report, counted down locally between polls.
export function useRemaining(active: ActiveReport[] | undefined, id: string, fetchedAt: number): number | null {
  const entry = active?.find((a) => a.id === id);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!entry) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [entry]);
  if (!entry) return null;
  return Math.max(0, entry.remaining_secs - Math.floor((now - fetchedAt) / 1000));
}

export function TotalsBar({ run }: { run: Pick<RunSummary, "passed" | "failed" | "flaky" | "skipped" | "total"> }) {
  const total = Math.max(1, run.passed + run.failed + run.flaky + run.skipped);
  const parts = [
    ["passed", run.passed],
    ["failed", run.failed],
    ["flaky", run.flaky],
    ["skipped", run.skipped],
  ] as const;
  return (
    <span className="totals" data-testid="run-totals">
      <span className="totals__bar" aria-hidden="true">
        {parts.map(([k, n]) => (n > 0 ? <span key={k} className={`totals__seg totals__seg--${k}`} style={{ flexGrow: n / total }} /> : null))}
      </span>
      <span className="totals__text">
        {parts
          .filter(([, n]) => n > 0)
          .map(([k, n]) => `${n} ${k}`)
          .join(" · ") || "no tests"}
      </span>
    </span>
  );
}

const STATUS_OPTIONS = [
  { value: "passed", label: "passed" },
  { value: "failed", label: "failed" },
  { value: "flaky", label: "flaky" },
];

// The first and the last moment (ms) of the local days named by `from` and `to`
// ("YYYY-MM-DD", both kept), or null for a missing or malformed one.
export function dayBounds(from: string, to: string): { since: number | null; until: number | null } {
  const day = (text: string) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
    return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
  };
  const a = day(from);
  const b = day(to);
  return {
    since: a ? a.getTime() : null,
    until: b ? new Date(b.getFullYear(), b.getMonth(), b.getDate() + 1).getTime() - 1 : null,
  };
}

const CHART_DELAY_MS = 150;

// The fields the search looks in, in lower case, one per line (a search text has no line
// break, so no match spans two fields); made once per run object, which the list's cache
// keeps across refreshes of an unchanged run.
const SEARCH_TEXT = new WeakMap<RunSummary, string>();
function searchText(r: RunSummary): string {
  let text = SEARCH_TEXT.get(r);
  if (text === undefined) {
    text = [r.id, r.workflow_name, r.workflow, r.env, r.config, r.project, r.script].map((v) => v ?? "").join("\n").toLowerCase();
    SEARCH_TEXT.set(r, text);
  }
  return text;
}

const DAY_OPTIONS = [
  { value: "1", label: "Last 24 hours" },
  { value: "7", label: "Last 7 days" },
  { value: "30", label: "Last 30 days" },
  { value: "90", label: "Last 90 days" },
];

export function History({ limit }: { limit?: number }) {
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const canRun = hasRole(useShell().user, "executor");
  const workflow = params.get("workflow") ?? "";
  const env = params.get("env") ?? "";
  const status = params.get("status") ?? "";
  const days = Number(params.get("days") ?? "") || 0;
  const from = params.get("from") ?? "";
  const to = params.get("to") ?? "";
  // The field shows each keystroke at once; the rows follow when React has time.
  const q = useDeferredValue((params.get("q") ?? "").trim().toLowerCase());

  const list = usePolling(runsKeys.list(workflow, env), () => runs.listRuns({ workflow, env }), { intervalMs: 5000 });
  const workflows = useQuery({ queryKey: runsKeys.historyWorkflows, queryFn: runs.listRunWorkflows, staleTime: 30_000 });
  const envs = useQuery({ queryKey: runsKeys.historyEnvironments, queryFn: () => runs.listRunEnvironments(), staleTime: 30_000 });
  const active = useActiveReports();

  const rows = useMemo(() => {
    let out = [...(list.data ?? [])].reverse();
    if (days) {
      const since = Date.now() - days * 86_400_000;
      out = out.filter((r) => new Date(r.timestamp).getTime() >= since);
    }
    const { since, until } = dayBounds(from, to);
    if (since !== null || until !== null) {
      out = out.filter((r) => {
        const t = new Date(r.timestamp).getTime();
        return (since === null || t >= since) && (until === null || t <= until);
      });
    }
    if (status) out = out.filter((r) => runOutcome(r) === status);
    if (q) out = out.filter((r) => searchText(r).includes(q));
    return limit ? out.slice(0, limit) : out;
  }, [list.data, status, q, limit, days, from, to]);

  const activeIds = new Map((active.data ?? []).map((a) => [a.id, a.remaining_secs]));
  const columns: Column<RunSummary>[] = [
    {
      key: "timestamp",
      header: "Time",
      priority: 1,
      sortable: true,
      // A real link as well as a keyboard row: middle-click and "copy link" work on it.
      render: (r) => (
        <Link to={runPath(r.id)} title={utcTitle(r.timestamp)} className="history__time" data-testid="history-link"
          onClick={(e) => e.stopPropagation()}>
          <span className="nowrap history__abs">{localTime(r.timestamp)}</span>{" "}
          <span className="muted nowrap history__rel"><span className="history__abs">· </span>{relativeTime(r.timestamp)}</span>
        </Link>
      ),
    },
    {
      key: "workflow",
      header: "Workflow",
      priority: 1,
      sortable: true,
      value: (r) => r.workflow_name ?? r.workflow ?? r.config ?? "ad-hoc",
      render: (r) => (
        <span>
          {r.workflow_name ?? r.workflow ?? <span className="muted">{r.config ?? "ad-hoc"}</span>}
          {r.retry_attempt ? <span className="badge home-badge">retry {r.retry_attempt}</span> : null}
        </span>
      ),
    },
    { key: "env", header: "Env", priority: 3, sortable: true, value: (r) => envLabel(r.env) },
    {
      key: "totals",
      header: "Results",
      priority: 1,
      value: (r) => `${r.passed}/${r.failed}/${r.flaky}/${r.skipped}`,
      render: (r) => (
        <span className="row">
          <span className={`state state--${runOutcome(r)}`} data-testid="run-outcome">{runOutcome(r)}</span>
          <TotalsBar run={r} />
        </span>
      ),
    },
    { key: "duration_ms", header: "Duration", priority: 2, sortable: true, value: (r) => r.duration_ms, render: (r) => duration(r.duration_ms) },
    {
      key: "reports",
      header: "Reports",
      priority: 3,
      value: (r) => [r.has_html_report && "HTML", r.has_allure_report && "Allure"].filter(Boolean).join(" "),
      render: (r) => {
        const left = activeIds.get(r.id);
        return (
          <span className="row">
            {r.has_html_report && <span className="badge">HTML</span>}
            {r.has_allure_report && <span className="badge">Allure</span>}
            {left != null && <span className="badge badge--ok">active {countdown(left)}</span>}
          </span>
        );
      },
    },
  ];

  const noFilter = !workflow && !env && !status && !q && !days && !from && !to;
  // The charts follow the rows a moment later, once typing pauses: a keystroke's frame
  // shows the table's answer without waiting for two charts to be drawn again.
  const [chartRows, setChartRows] = useState(rows);
  useEffect(() => {
    const t = setTimeout(() => setChartRows(rows), CHART_DELAY_MS);
    return () => clearTimeout(t);
  }, [rows]);
  const charts = useMemo(
    () =>
      !limit && chartRows.length > 0 ? (
        <div className="card history-charts" data-testid="history-charts">
          <RunCharts runs={[...chartRows].reverse()} bars={30} points={60} height={160} />
        </div>
      ) : null,
    [chartRows, limit],
  );
  return (
    <section className="home-history" aria-labelledby="history-title" data-testid="history">
      <div className="row row--between">
        <h2 id="history-title" className={limit ? "home-card__title" : "sr-only"}>{limit ? "Recent runs" : "Runs"}</h2>
        {limit && <Link to="/runs">All runs</Link>}
      </div>
      {!limit && (
        <FilterBar
          fields={[
            {
              name: "workflow",
              label: "Workflow",
              type: "select",
              options: [
                ...(workflows.data ?? [])
                  .filter((w) => w.workflow !== "")
                  .map((w) => ({ value: w.workflow, label: w.workflow_name ?? w.workflow })),
                ...((workflows.data ?? []).some((w) => w.workflow === "") ? [{ value: "__none__", label: "(no workflow)" }] : []),
              ],
            },
            {
              name: "env",
              label: "Env",
              type: "select",
              options: (envs.data ?? []).map((e) => ({ value: e.env === "" ? DEFAULT_ENV_FILTER : e.env, label: envLabel(e.env) })),
            },
            { name: "status", label: "Status", type: "select", options: STATUS_OPTIONS },
            { name: "days", label: "Date", type: "select", allLabel: "Any time", options: DAY_OPTIONS },
            { name: "from", label: "From", type: "date" },
            { name: "to", label: "To", type: "date" },
            { name: "q", label: "Search", placeholder: "Press / to search" },
          ]}
        />
      )}
      {charts}
      {list.isError && <CopyableError message={errorText(list.error)} retry={() => void list.refetch()} />}
      {list.isLoading ? (
        <div className="card">
          <Spinner label="Loading runs…" />
        </div>
      ) : (
        <DataTable
          columns={columns}
          rows={rows}
          rowKey={(r) => r.id}
          onOpen={(r) => navigate(runPath(r.id))}
          caption="Runs, newest first"
          copyable={!limit}
          virtual={!limit}
          testId="runs"
          empty={noFilter ? (canRun ? "No runs yet. Start one from the console." : "No runs yet. An executor or an admin can start one.") : "No run matches these filters."}
        />
      )}
    </section>
  );
}
