// The Dashboard tile board: tiles over the run history, driven by one filter bar (days,
// workflow, env in the URL). Each tile loads and fails on its own. Admins can reorder and
// hide tiles; the layout is saved inside the whole project-settings object.
import { useQuery, useQueryClient, type UseQueryResult } from "@tanstack/react-query";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Link } from "react-router";
import { adminApi, analyticsApi, runsApi } from "../../api";
import type { DashboardTile, RunEnvironment, RunStatusResponse } from "../../api/types";
import { later } from "../../components/LaterChart";
import { MeterBar } from "../../components/MeterBar";
import { CopyableError, errorText } from "../../components/CopyableError";
import { useWindowFilters, WindowFilterBar, type Filters } from "../../components/WindowFilterBar";
import { duration, envLabel, percent, relativeTime, utcTitle } from "../../components/format";
import { PageHeader } from "../../components/PageHeader";
import { Spinner } from "../../components/Spinner";
import { StatusChip } from "../../components/StatusChip";
import { runOutcome } from "../../components/runOutcome";
import { useToast } from "../../components/Toast";
import { usePolling } from "../../components/usePolling";
import { hasRole, useShell } from "../../layouts/shell";
import { useFailingNow, type FailingNow } from "../../components/failingNow";
import { applyLayout, moveTile, tileTitle } from "./tiles";
import "../../components/insights.css";
import { analyticsKeys } from "../../api/keys/analytics";
import { runsKeys } from "../../api/keys/runs";

function TileState<T>({ q, children, empty }: { q: UseQueryResult<T>; children: (data: T) => ReactNode; empty?: (data: T) => boolean }) {
  if (q.isPending) return <Spinner />;
  if (q.isError) return <CopyableError message={errorText(q.error)} retry={() => void q.refetch()} testId="tile-error" />;
  if (empty?.(q.data)) return <p className="muted" data-testid="tile-empty">No runs in this window.</p>;
  return <>{children(q.data)}</>;
}

function Tile({ id, wide, children, actions }: { id: string; wide?: boolean; children: ReactNode; actions?: ReactNode }) {
  return (
    <section className={`card tile${wide ? " tile--wide" : ""}`} data-testid={`tile-${id}`} aria-labelledby={`tile-${id}-title`}>
      <div className="tile__head">
        <h2 className="tile__title" id={`tile-${id}-title`}>
          {tileTitle(id)}
        </h2>
        {actions}
      </div>
      {children}
    </section>
  );
}

// The tiles' figures and lists come first; their charts follow with the chart library.
const StabilityChart = later(() => import("../../components/Charts").then((m) => m.StabilityChart), (p) => p.height ?? 240);
const RunCharts = later(() => import("../../components/RunCharts").then((m) => m.RunCharts), (p) => 2 * (p.height ?? 170));
const ENV_CHART_HEIGHT = 170;
const EnvChart = later(
  () =>
    import("../../components/Charts").then(({ CountBars }) => ({ envs }: { envs: RunEnvironment[] }) => (
      <CountBars
        data={envs.map((e) => ({ env: envLabel(e.env), runs: e.runs }))}
        category="env"
        height={ENV_CHART_HEIGHT}
        caption="Runs per environment"
        series={[{ key: "runs", name: "runs", color: "accent" }]}
        testId="env-chart"
      />
    )),
  () => ENV_CHART_HEIGHT,
);

const testLink = (key: string) => `/tests?key=${encodeURIComponent(key)}`;

function Kpis({ f }: { f: Filters }) {
  const stab = useQuery({ queryKey: analyticsKeys.stability(f), queryFn: () => analyticsApi.stability(f) });
  const fails = useFailingNow(f);
  const flaky = useQuery({ queryKey: analyticsKeys.testStats(f, 3, 20), queryFn: () => analyticsApi.testStats({ ...f, minRuns: 3, limit: 20 }) });
  const figure = (label: string, value: ReactNode, testId: string) => (
    <div className="kpi" data-testid={testId}>
      <div className="kpi__value">{value}</div>
      <div className="kpi__label">{label}</div>
    </div>
  );
  const err = stab.error ?? fails.error ?? flaky.error;
  if (err) return <CopyableError message={errorText(err)} retry={() => [stab, fails, flaky].forEach((q) => void q.refetch())} />;
  const s = stab.data?.summary;
  return (
    <div className="kpis">
      {figure("run pass rate", s ? (s.totalRuns ? percent(s.runPassRate) : "—") : "…", "kpi-run-pass-rate")}
      {figure("test pass rate", s ? (s.totalRuns ? percent(s.testPassRate) : "—") : "…", "kpi-test-pass-rate")}
      {figure("runs", s ? s.totalRuns : "…", "kpi-runs")}
      {figure("failing now", fails.data ? fails.data.total_failing : "…", "kpi-failing")}
      {figure("flaky tests", flaky.data ? flaky.data.tests.filter((t) => t.flaky > 0).length : "…", "kpi-flaky")}
    </div>
  );
}

function RunStatusTile() {
  const busy = useRef(false);
  const q: UseQueryResult<RunStatusResponse> = usePolling(runsKeys.status, runsApi.getRunStatus, {
    intervalMs: () => (busy.current ? 2000 : 15000),
  });
  busy.current = ["running", "queued"].includes(q.data?.status ?? "");
  return (
    <TileState q={q}>
      {(s) => (
        <dl className="facts" data-testid="run-status" aria-live="polite">
          <dt>State</dt>
          <dd>
            <span className={s.status === "running" ? "badge badge--running" : "badge badge--off"}>{s.status}</span>
          </dd>
          {s.workflow_name && (
            <>
              <dt>Workflow</dt>
              <dd>{s.workflow_name}</dd>
            </>
          )}
          {s.status === "running" && (
            <>
              <dt>Elapsed</dt>
              <dd>{duration((s.elapsed_secs ?? 0) * 1000)}</dd>
            </>
          )}
          {s.run_id && (
            <>
              <dt>Last run</dt>
              <dd>
                <Link to={`/runs/${encodeURIComponent(s.run_id)}`}>{s.run_id}</Link> {s.success ? "passed" : "failed"}
              </dd>
            </>
          )}
          {s.at_capacity && (
            <>
              <dt>Slots</dt>
              <dd>all busy</dd>
            </>
          )}
        </dl>
      )}
    </TileState>
  );
}

function StabilityTile({ f }: { f: Filters }) {
  const q = useQuery({ queryKey: analyticsKeys.stability(f), queryFn: () => analyticsApi.stability(f) });
  return (
    <TileState q={q}>
      {(d) => (
        <>
          <p className="muted" style={{ margin: 0 }}>
            <span data-testid="stability-total">{d.summary.totalRuns}</span> runs over {d.summary.days} days ·{" "}
            {d.summary.passedRuns} passed · {d.summary.failedRuns} failed · run pass rate{" "}
            {d.summary.totalRuns ? percent(d.summary.runPassRate) : "—"}
          </p>
          {d.summary.totalRuns === 0 && <p className="muted" data-testid="tile-empty">No runs in this window.</p>}
          <StabilityChart points={d.points} />
        </>
      )}
    </TileState>
  );
}

const runLinks = (ids: string[]) =>
  ids.map((id, i) => (
    <span key={id}>
      {i > 0 && ", "}
      <Link to={`/runs/${encodeURIComponent(id)}`}>{id}</Link>
    </span>
  ));

function FailingNowTile({ f }: { f: Filters }) {
  const q: UseQueryResult<FailingNow> = useFailingNow(f);
  const where = (d: FailingNow) => (d.run_ids.length > 1 ? "the newest run of each workflow" : "the newest run");
  return (
    <TileState q={q} empty={(d) => d.run_ids.length === 0}>
      {(d) =>
        d.failures.length === 0 ? (
          <p className="muted" data-testid="failing-none">
            Nothing fails in {where(d)} ({runLinks(d.run_ids)}).
          </p>
        ) : (
          <>
            <p className="muted" style={{ margin: 0 }} data-testid="failing-summary">
              {d.total_failing} failing in {where(d)} ({runLinks(d.run_ids)})
            </p>
            <ul className="list-plain">
              {d.failures.slice(0, 10).map((t) => (
                <li key={t.key} data-testid="failing-row">
                  <StatusChip status="unexpected" />
                  <Link className="clamp-2 grow" to={testLink(t.key)} title={`${t.file} › ${t.title}`}>
                    {t.title}
                  </Link>
                  {t.fresh && (
                    <span className="badge badge--running" data-testid="badge-new">
                      new
                    </span>
                  )}
                  <MeterBar value={t.streak} max={Math.max(...d.failures.map((x) => x.streak))} tone="bad" label={`failing ${t.streak} runs in a row`} />
                  <span className="muted" title="runs in a row">
                    ×{t.streak}
                  </span>
                </li>
              ))}
            </ul>
          </>
        )
      }
    </TileState>
  );
}

function FlakyTile({ f }: { f: Filters }) {
  const q = useQuery({ queryKey: analyticsKeys.testStats(f, 3, 20), queryFn: () => analyticsApi.testStats({ ...f, minRuns: 3, limit: 20 }) });
  return (
    <TileState q={q}>
      {(d) => {
        const flaky = d.tests.filter((t) => t.flaky > 0).slice(0, 8);
        if (flaky.length === 0) return <p className="muted">No flaky tests with at least {d.summary.minRuns} runs in this window.</p>;
        return (
          <ul className="list-plain">
            {flaky.map((t) => (
              <li key={t.key} data-testid="flaky-row">
                <Link className="clamp-2 grow" to={testLink(t.key)} title={t.file}>
                  {t.title}
                </Link>
                <MeterBar value={t.flakeRate} max={1} tone="warn" label={`flake rate ${percent(t.flakeRate)}`} />
                <span className="muted">{percent(t.flakeRate)}</span>
              </li>
            ))}
          </ul>
        );
      }}
    </TileState>
  );
}

function ErrorsTile({ f }: { f: Filters }) {
  const q = useQuery({ queryKey: analyticsKeys.errors(f, 15), queryFn: () => analyticsApi.errorGroups({ ...f, limit: 15 }) });
  return (
    <TileState q={q}>
      {(d) =>
        d.groups.length === 0 ? (
          <p className="muted">No errors in this window.</p>
        ) : (
          <ul className="list-plain">
            {d.groups.slice(0, 6).map((g) => (
              <li key={g.pattern} data-testid="error-row">
                <code className="truncate grow mono" title={g.pattern}>
                  {g.pattern}
                </code>
                <MeterBar value={g.count} max={d.groups[0].count} tone="bad" label={`${g.count} occurrences`} />
                <span className="muted">{g.count}</span>
              </li>
            ))}
          </ul>
        )
      }
    </TileState>
  );
}

function RecentRunsTile({ f }: { f: Filters }) {
  const query = { workflow: f.workflow, env: f.env };
  const q = useQuery({ queryKey: runsKeys.query(query), queryFn: () => runsApi.listRuns(query) });
  return (
    <TileState q={q} empty={(d) => d.length === 0}>
      {(runs) => {
        const last = runs.slice(-10);
        return (
          <>
            <RunCharts runs={runs} />
            <ul className="list-plain">
              {[...last].reverse().map((r) => (
                <li key={r.id} data-testid="recent-run">
                  <StatusChip status={runOutcome(r)} testId="run-outcome" />
                  <Link className="truncate grow" to={`/runs/${encodeURIComponent(r.id)}`} title={utcTitle(r.timestamp)}>
                    {r.workflow_name || r.workflow || "no workflow"} · {envLabel(r.env)}
                  </Link>
                  <span className="muted">{relativeTime(r.timestamp)}</span>
                </li>
              ))}
            </ul>
          </>
        );
      }}
    </TileState>
  );
}

function EnvironmentsTile({ f }: { f: Filters }) {
  const q = useQuery({ queryKey: runsKeys.windowEnvironments(f.days), queryFn: () => runsApi.listRunEnvironments({ days: f.days }) });
  return (
    <TileState q={q} empty={(d) => d.length === 0}>
      {(envs) => <EnvChart envs={envs} />}
    </TileState>
  );
}

function TileContent({ id, f }: { id: string; f: Filters }) {
  switch (id) {
    case "kpis":
      return <Kpis f={f} />;
    case "run-status":
      return <RunStatusTile />;
    case "stability":
      return <StabilityTile f={f} />;
    case "failing-now":
      return <FailingNowTile f={f} />;
    case "flaky":
      return <FlakyTile f={f} />;
    case "errors":
      return <ErrorsTile f={f} />;
    case "recent-runs":
      return <RecentRunsTile f={f} />;
    default:
      return <EnvironmentsTile f={f} />;
  }
}

const WIDE = new Set(["kpis", "stability"]);

// The admin's layout editor: drag a tile (or use the arrow buttons), toggle its eye, save.
function LayoutEditor({ initial, onDone }: { initial: DashboardTile[]; onDone: () => void }) {
  const [list, setList] = useState(initial);
  const [dragged, setDragged] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const client = useQueryClient();
  const toast = useToast();
  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      // The save replaces every project setting: send back what the server holds.
      const settings = await adminApi.getProjectSettings();
      const res = await adminApi.saveProjectSettings({ ...settings, dashboard_layout: list });
      toast(res.message);
      await client.invalidateQueries({ queryKey: analyticsKeys.dashboardLayout });
      onDone();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="card section-stack" data-testid="layout-editor" aria-label="Tile layout">
      <p className="muted" style={{ margin: 0 }}>
        Drag tiles to reorder them and switch off the ones the team should not see. Everyone signed in to this project sees the saved layout.
      </p>
      <ol className="list-plain">
        {list.map((t, i) => (
          <li
            key={t.id}
            draggable
            onDragStart={() => setDragged(i)}
            onDragOver={(e) => e.preventDefault()}
            onDrop={() => {
              if (dragged !== null) setList((l) => moveTile(l, dragged, i));
              setDragged(null);
            }}
            className={`card${t.visible ? "" : " tile--hidden"}`}
            style={{ padding: "0.45rem 0.7rem" }}
            data-testid={`layout-item-${t.id}`}
          >
            <span className="drag-handle" aria-hidden="true">
              ⋮⋮
            </span>
            <span className="grow">{tileTitle(t.id)}</span>
            <label className="field--inline field">
              <input
                type="checkbox"
                checked={t.visible}
                data-testid={`layout-visible-${t.id}`}
                onChange={(e) => setList((l) => l.map((x) => (x.id === t.id ? { ...x, visible: e.target.checked } : x)))}
              />
              <span>{t.visible ? "shown" : "hidden"}</span>
            </label>
            <button type="button" className="btn btn--small btn--ghost" aria-label={`Move ${tileTitle(t.id)} up`} disabled={i === 0} onClick={() => setList((l) => moveTile(l, i, i - 1))}>
              ↑
            </button>
            <button type="button" className="btn btn--small btn--ghost" aria-label={`Move ${tileTitle(t.id)} down`} disabled={i === list.length - 1} onClick={() => setList((l) => moveTile(l, i, i + 1))}>
              ↓
            </button>
          </li>
        ))}
      </ol>
      <CopyableError message={error} testId="layout-error" />
      <div className="row row--end">
        <button type="button" className="btn btn--ghost" onClick={onDone} disabled={busy}>
          Cancel
        </button>
        <button type="button" className="btn btn--primary" onClick={() => void save()} disabled={busy} data-testid="layout-save">
          {busy ? "Saving…" : "Save layout"}
        </button>
      </div>
    </section>
  );
}

export default function Board() {
  const { user } = useShell();
  const f = useWindowFilters();
  const layout = useQuery({ queryKey: analyticsKeys.dashboardLayout, queryFn: analyticsApi.dashboardLayout });
  const [editing, setEditing] = useState(false);
  const tiles = applyLayout(layout.data?.layout);
  useEffect(() => {
    document.title = "Dashboard · ombrix";
  }, []);
  return (
    <section data-testid="page-dashboard" className="section-stack">
      <PageHeader title="Dashboard">
        {hasRole(user, "admin") && !editing && (
          <button type="button" className="btn" onClick={() => setEditing(true)} data-testid="layout-edit" disabled={layout.isPending}>
            Edit layout
          </button>
        )}
      </PageHeader>
      <WindowFilterBar />
      {layout.isError && <CopyableError message={errorText(layout.error)} retry={() => void layout.refetch()} />}
      {editing && <LayoutEditor initial={tiles} onDone={() => setEditing(false)} />}
      {layout.isPending ? (
        <Spinner />
      ) : (
        <div className="tiles">
          {tiles
            .filter((t) => t.visible)
            .map((t) => (
              <Tile key={t.id} id={t.id} wide={WIDE.has(t.id)}>
                <TileContent id={t.id} f={f} />
              </Tile>
            ))}
        </div>
      )}
    </section>
  );
}
