// One run: its header, steps (each expands to its tests with full errors), and the report
// actions. Report files are served only while the report is active, so every action that
// reaches them (open, ZIP) activates first; the report opens in its own tab, never inside
// the app.
import { useEffect, useRef, useState, type RefObject } from "react";
import { Link, useParams } from "react-router";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import * as runs from "../../api/runs";
import type { ReportSuite, RunStep, SavedRun, StepTest, WorkflowInfo } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { EmptyState, PageHeader } from "../../components/PageHeader";
import { PageLoading, Spinner } from "../../components/Spinner";
import { hasRole, useShell } from "../../layouts/shell";
import { countdown, duration, envLabel, localTime, utcTitle } from "../../components/format";
import { TagChips } from "../../components/TagChips";
import { AddToDraft } from "./AddToDraft";
import { useActiveReports, useRemaining } from "./History";
import { runsKeys } from "../../api/keys/runs";

const STATUS_WORD: Record<string, string> = { expected: "passed", unexpected: "failed", flaky: "flaky", skipped: "skipped" };
const statusWord = (s: string) => STATUS_WORD[s] ?? s;

// Failed tests first, then flaky, then the rest, each group in the report's order.
const ORDER: Record<string, number> = { unexpected: 0, flaky: 1 };
const rank = (t: StepTest) => ORDER[t.status] ?? 2;

function StepTests({ runId, step, failedOnly, focusFailure }: { runId: string; step: RunStep; failedOnly: boolean; focusFailure: boolean }) {
  const tests = useQuery({ queryKey: runsKeys.stepTests(runId, step.index), queryFn: () => runs.listStepTests(runId, step.index) });
  const first = useRef<HTMLLIElement>(null);
  const list = (tests.data ?? []).filter((t) => !failedOnly || t.status === "unexpected").sort((a, b) => rank(a) - rank(b));
  useEffect(() => {
    if (!focusFailure || !first.current) return;
    first.current.scrollIntoView({ block: "start" });
    first.current.focus();
  }, [focusFailure, tests.data]);
  if (tests.isLoading) return <Spinner label="Loading tests…" />;
  if (tests.isError) return <CopyableError message={errorText(tests.error)} retry={() => void tests.refetch()} />;
  if (list.length === 0) return <p className="muted">{failedOnly ? "No failed tests in this step." : "This step reported no tests."}</p>;
  return (
    <ul className="tests" data-testid={`step-${step.index}-tests`}>
      {list.map((t, i) => (
        <TestItem key={t.key} test={t} itemRef={i === 0 && t.status === "unexpected" ? first : undefined} />
      ))}
    </ul>
  );
}

function TestItem({ test, itemRef }: { test: StepTest; itemRef?: RefObject<HTMLLIElement | null> }) {
  const word = statusWord(test.status);
  return (
    <li className="tests__item" data-testid="step-test" ref={itemRef} tabIndex={itemRef ? -1 : undefined}>
      <div className="tests__head">
        <span className={`state state--${word}`}>{word}</span>
        <span className="tests__title">
          {[test.file, ...test.suite].filter(Boolean).map((p) => (
            <span key={p} className="muted">
              {p} ›{" "}
            </span>
          ))}
          {test.title}
        </span>
        {test.project && <span className="badge">{test.project}</span>}
        <TagChips tags={test.tags} testId="step-test-tag" />
        <span className="muted mono">{duration(test.duration_ms)}</span>
      </div>
      {test.errors.map((e, i) => (
        <CopyableError key={i} message={e} testId="test-error" />
      ))}
    </li>
  );
}

function Steps({ run, steps }: { run: SavedRun; steps: RunStep[] }) {
  const [open, setOpen] = useState<Set<number>>(new Set());
  const [failedOnly, setFailedOnly] = useState(false);
  const [target, setTarget] = useState<number | null>(null);
  const toggle = (i: number) =>
    setOpen((s) => {
      const n = new Set(s);
      if (n.has(i)) n.delete(i);
      else n.add(i);
      return n;
    });
  // Failed steps first, so the failures are at the top without opening each step.
  const failed = (s: RunStep) => !s.success || (s.stats?.unexpected ?? 0) > 0;
  const ordered = [...steps.filter(failed), ...steps.filter((s) => !failed(s))];
  const firstFailed = ordered.find(failed);
  return (
    <div className="steps" data-testid="steps">
      <div className="row">
        <label className="choice" htmlFor="failed-only">
          <input id="failed-only" type="checkbox" checked={failedOnly} onChange={(e) => setFailedOnly(e.target.checked)} data-testid="failed-only" />
          Failed tests only
        </label>
        {firstFailed && (
          <button type="button" className="btn btn--small" data-testid="first-failure"
            onClick={() => {
              setOpen((o) => new Set(o).add(firstFailed.index));
              setTarget(firstFailed.index);
            }}>
            Go to the first failure
          </button>
        )}
      </div>
      {ordered.map((s) => {
        const expanded = open.has(s.index);
        const st = s.stats;
        return (
          <div key={s.index} className="card steps__step">
            <div className="row row--between">
              <button
                type="button"
                className="btn btn--ghost steps__toggle"
                aria-expanded={expanded}
                onClick={() => toggle(s.index)}
                data-testid={`step-${s.index}-toggle`}
              >
                <span aria-hidden="true">{expanded ? "▾" : "▸"}</span> Step {s.index}
                {s.project ? ` · ${s.project}` : ""}
              </button>
              <span className="row">
                <span className={`state state--${s.success ? "passed" : "failed"}`}>{s.success ? "passed" : "failed"}</span>
                {st ? (
                  <span className="muted">
                    {st.expected} passed · {st.unexpected} failed · {st.flaky} flaky · {st.skipped} skipped · {duration(st.duration)}
                  </span>
                ) : (
                  <span className="muted">no results file</span>
                )}
                <ZipButton runId={run.id} dir={s.dir} label="ZIP" />
              </span>
            </div>
            {expanded && <StepTests runId={run.id} step={s} failedOnly={failedOnly} focusFailure={target === s.index} />}
          </div>
        );
      })}
    </div>
  );
}

// What each step of the run ran: its project as stored with the run, and its config as
// the workflow defines that step. A step is stored without its config, so the config is
// shown only while the workflow's step at that place still names the same project (a
// workflow edited since may have moved or changed its steps).
function StepSummary({ steps, definition }: { steps: RunStep[]; definition?: WorkflowInfo }) {
  return (
    <ul className="run-steps-summary" data-testid="run-step-summary">
      {steps.map((s) => {
        const defined = definition?.steps[s.index - 1];
        const config = defined && defined.project === s.project ? defined.config : null;
        return (
          <li key={s.index} data-testid="run-step-summary-item">
            <span className="muted">Step {s.index}</span> · config <span className="mono">{config ?? "not known"}</span> · project{" "}
            <span className="mono">{s.project || "—"}</span>
          </li>
        );
      })}
    </ul>
  );
}

// The report's test tree, for runs stored without steps.
function SuiteTree({ suites }: { suites: ReportSuite[] }) {
  return (
    <ul className="tests">
      {suites.map((suite, i) => (
        <li key={`${suite.file}-${suite.title}-${i}`} className="tests__suite">
          <strong>{suite.title || suite.file}</strong>
          <ul className="tests">
            {suite.specs.map((spec, j) => {
              const test = spec.tests[0];
              const word = statusWord(test?.status ?? (spec.ok ? "expected" : "unexpected"));
              const errors = (test?.results ?? []).flatMap((r) => r.errors.map((e) => e.message));
              return (
                <li key={`${spec.title}-${j}`} className="tests__item">
                  <div className="tests__head">
                    <span className={`state state--${word}`}>{word}</span>
                    <span className="tests__title">{spec.title}</span>
                  </div>
                  {errors.map((e, k) => (
                    <CopyableError key={k} message={e} testId="test-error" />
                  ))}
                </li>
              );
            })}
          </ul>
          {suite.suites && suite.suites.length > 0 && <SuiteTree suites={suite.suites} />}
        </li>
      ))}
    </ul>
  );
}

// Activates the report, then lets the browser download the archive.
function ZipButton({ runId, dir, label, className = "btn btn--small btn--ghost" }: { runId: string; dir?: string; label: string; className?: string }) {
  const client = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  const zip = useMutation({
    mutationFn: () => runs.activateReport(runId),
    onSuccess: () => {
      setError(null);
      void client.invalidateQueries({ queryKey: runsKeys.activeReports });
      window.location.assign(runs.reportZipUrl(runId, dir));
    },
    onError: (e) => setError(errorText(e)),
  });
  return (
    <>
      <button type="button" className={className} onClick={() => zip.mutate()} disabled={zip.isPending} data-testid={dir ? "step-zip" : "download-zip"}>
        {zip.isPending ? "Preparing…" : label}
      </button>
      {error && <CopyableError message={error} testId="zip-error" />}
    </>
  );
}

function ReportActions({ run, hasAllure }: { run: SavedRun; hasAllure: boolean }) {
  const { user } = useShell();
  const client = useQueryClient();
  const active = useActiveReports();
  const remaining = useRemaining(active.data, run.id, active.dataUpdatedAt);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const refreshActive = () => void client.invalidateQueries({ queryKey: runsKeys.activeReports });

  const open = useMutation({
    mutationFn: async (kind: "html" | "allure") => ({ kind, answer: await runs.activateReport(run.id) }),
    onSuccess: ({ kind, answer }) => {
      setNote({ ok: true, text: answer.message });
      refreshActive();
      const url = kind === "allure" ? `/api/reports/${encodeURIComponent(run.id)}/allure/index.html` : answer.url;
      if (url) window.open(url, "_blank", "noopener");
    },
    onError: (e) => setNote({ ok: false, text: errorText(e) }),
  });
  const close = useMutation({
    mutationFn: () => runs.deactivateReport(run.id),
    onSuccess: (a) => {
      setNote({ ok: true, text: a.message });
      refreshActive();
    },
    onError: (e) => setNote({ ok: false, text: errorText(e) }),
  });
  const xray = useMutation({ mutationFn: () => runs.pushToXray(run.id) });

  return (
    <div className="card home-card" data-testid="run-actions">
      <div className="row home-actions">
        <button type="button" className="btn btn--primary" onClick={() => open.mutate("html")} disabled={open.isPending} data-testid="open-report">
          {open.isPending ? "Opening…" : "Open report"}
        </button>
        {hasAllure && (
          <button type="button" className="btn" onClick={() => open.mutate("allure")} disabled={open.isPending} data-testid="open-allure">
            Open Allure
          </button>
        )}
        {remaining != null && (
          <button type="button" className="btn" onClick={() => close.mutate()} disabled={close.isPending} data-testid="close-report">
            Close report
          </button>
        )}
        <ZipButton runId={run.id} label="Download report ZIP" className="btn" />
        <a className="btn" href={runs.csvUrl(run.id)} download data-testid="download-csv">
          Download CSV
        </a>
        <Link className="btn" to={`/compare/baseline?ref=${encodeURIComponent(run.id)}`} data-testid="compare-baseline">
          Compare with last green
        </Link>
        <Link className="btn" to={`/compare?b=${encodeURIComponent(run.id)}`}>
          Compare with…
        </Link>
        {hasRole(user, "admin") && (
          <button type="button" className="btn" onClick={() => xray.mutate()} disabled={xray.isPending} data-testid="xray-push">
            {xray.isPending ? "Pushing…" : "Push to Xray"}
          </button>
        )}
      </div>
      {hasRole(user, "executor") && <AddToDraft run={run} />}
      {remaining != null && (
        <p className="muted" data-testid="report-active">
          Report open · {countdown(remaining)} left
        </p>
      )}
      {note &&
        (note.ok ? (
          <p className="notice notice--ok" role="status" data-testid="report-message">
            {note.text}
          </p>
        ) : (
          <CopyableError message={note.text} testId="report-message" />
        ))}
      {xray.isError && <CopyableError message={errorText(xray.error)} testId="xray-result" />}
      {xray.data && (
        <p className="notice notice--ok" role="status" data-testid="xray-result">
          {xray.data.message}
        </p>
      )}
    </div>
  );
}

export function RunDetail() {
  const { id = "" } = useParams();
  const run = useQuery({ queryKey: runsKeys.run(id), queryFn: () => runs.getRun(id), retry: false });
  const steps = useQuery({ queryKey: runsKeys.steps(id), queryFn: () => runs.listSteps(id), retry: false });
  const summaries = useQuery({ queryKey: runsKeys.list(), queryFn: () => runs.listRuns({}), staleTime: 5000 });
  const workflows = useQuery({ queryKey: runsKeys.workflows, queryFn: runs.listWorkflows, staleTime: 60_000, enabled: Boolean(run.data?.workflow) });

  if (run.isLoading) return <PageLoading label="Loading the run…" />;
  if (run.isError)
    return (
      <section data-testid="page-run">
        <PageHeader title="Run" />
        <EmptyState title="This run cannot be shown" testId="run-missing">
          <CopyableError message={errorText(run.error)} retry={() => void run.refetch()} />
          <p>
            <Link to="/runs">Back to the run history</Link>
          </p>
        </EmptyState>
      </section>
    );
  const r = run.data!;
  const stats = r.report.stats;
  const summary = summaries.data?.find((s) => s.id === r.id);
  const facts: [string, string | null | undefined][] = [
    ["Workflow", r.workflow_name ?? r.workflow],
    ["Env", envLabel(r.env)],
    ["Config", r.config],
    ["Project", r.project],
    ["Script", r.script],
    ["Code version", r.project_version],
    ["Retry", r.retry_attempt ? `attempt ${r.retry_attempt}` : null],
  ];
  const definition = workflows.data?.find((w) => w.id === r.workflow);
  return (
    <section data-testid="page-run">
      <PageHeader title={r.workflow_name ?? r.config ?? "Run"}>
        <Link to="/runs">All runs</Link>
      </PageHeader>
      <div className="card home-card" data-testid="run-header">
        <p className="mono" data-testid="run-id">
          {r.id} · <span title={utcTitle(r.timestamp)}>{localTime(r.timestamp)}</span>
        </p>
        <dl className="facts">
          {facts
            .filter(([, v]) => v)
            .map(([k, v]) => (
              <div key={k} data-testid={`run-fact-${k.toLowerCase().replace(/ /g, "-")}`}>
                <dt>{k}</dt>
                <dd>{v}</dd>
              </div>
            ))}
        </dl>
        {steps.data && steps.data.length > 0 && <StepSummary steps={steps.data} definition={definition} />}
        <p className="home-counts" data-testid="run-counts">
          <span className="state state--passed" data-testid="count-passed">{stats.expected} passed</span>
          <span className="state state--failed" data-testid="count-failed">{stats.unexpected} failed</span>
          <span className="state state--flaky">{stats.flaky} flaky</span>
          <span className="state state--skipped">{stats.skipped} skipped</span>
          <span className="muted">{duration(stats.duration)}</span>
        </p>
      </div>
      <ReportActions run={r} hasAllure={summary?.has_allure_report ?? false} />
      <h2 className="home-card__title home-section">Steps</h2>
      {steps.isLoading && <Spinner label="Loading steps…" />}
      {steps.isError && <CopyableError message={errorText(steps.error)} retry={() => void steps.refetch()} />}
      {steps.data && steps.data.length > 0 ? (
        <Steps run={r} steps={steps.data} />
      ) : steps.data ? (
        r.report.suites.length > 0 ? (
          <div className="card">
            <SuiteTree suites={r.report.suites} />
          </div>
        ) : (
          <EmptyState title="No tests recorded">This run stored no steps and no test results.</EmptyState>
        )
      ) : null}
    </section>
  );
}
