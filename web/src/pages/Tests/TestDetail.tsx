// One test's history (`?key=` on /tests): a strip of one cell per run (oldest left), the
// duration line, a table of results linking to their runs, and the latest error.
import { useQuery } from "@tanstack/react-query";
import { Link } from "react-router";
import { analyticsApi } from "../../api";
import { DurationLine } from "../../components/Charts";
import { CopyableError, errorText } from "../../components/CopyableError";
import { DataTable } from "../../components/DataTable";
import { duration, localTime, pointLabels, utcTitle } from "../../components/format";
import { Spinner } from "../../components/Spinner";
import { StatusChip, statusLabel } from "../../components/StatusChip";
import { analyticsKeys } from "../../api/keys/analytics";

// The parts of a test key: file, title path and project, joined by "::".
const durationPoints = (history: { timestamp: string; durationMs: number }[]) => {
  const labels = pointLabels(history.map((h) => h.timestamp));
  return history.map((h, i) => ({ label: labels[i], ms: h.durationMs }));
};

export function splitKey(key: string): { file: string; title: string; project: string } {
  const first = key.indexOf("::");
  const last = key.lastIndexOf("::");
  if (first < 0 || last === first) return { file: "", title: key, project: "" };
  return { file: key.slice(0, first), title: key.slice(first + 2, last), project: key.slice(last + 2) };
}

const ICON: Record<string, string> = { expected: "✓", unexpected: "✗", flaky: "≈", skipped: "–" };

export function TestDetail({ testKey, env, onClose }: { testKey: string; env: string; onClose: () => void }) {
  const q = useQuery({ queryKey: analyticsKeys.catalogHistory(testKey, env), queryFn: () => analyticsApi.catalogHistory(testKey, { env, limit: 30 }) });
  const parts = splitKey(testKey);
  return (
    <aside className="card section-stack" data-testid="test-detail" aria-label="Test history">
      <div className="tile__head">
        <div style={{ minWidth: 0 }}>
          <h2 className="tile__title">{parts.title}</h2>
          <div className="muted mono truncate">
            {parts.file}
            {parts.project && ` · ${parts.project}`}
          </div>
        </div>
        <button type="button" className="btn btn--ghost btn--small" onClick={onClose} data-testid="test-detail-close">
          Close
        </button>
      </div>
      {q.isPending ? (
        <Spinner />
      ) : q.isError ? (
        <CopyableError message={errorText(q.error)} retry={() => void q.refetch()} />
      ) : q.data.history.length === 0 ? (
        <p className="muted" data-testid="never-seen">
          Never seen: no stored run holds this test{env ? " in this env" : ""}.
        </p>
      ) : (
        <>
          <div>
            <h3 className="section-title">Last {q.data.history.length} results (oldest first)</h3>
            <div className="strip" data-testid="history-strip">
              {[...q.data.history].reverse().map((h) => (
                <Link
                  key={h.runId + h.timestamp}
                  to={`/runs/${encodeURIComponent(h.runId)}`}
                  className={`strip__cell strip__cell--${h.status}`}
                  title={`${statusLabel(h.status)} · ${localTime(h.timestamp)} · ${duration(h.durationMs)}`}
                  aria-label={`${statusLabel(h.status)} in run ${h.runId}`}
                  data-testid="history-cell"
                  data-status={h.status}
                >
                  {ICON[h.status] ?? "·"}
                </Link>
              ))}
            </div>
          </div>
          <DurationLine points={durationPoints([...q.data.history].reverse())} />
          {q.data.latestError && (
            <div>
              <h3 className="section-title">Latest error</h3>
              <CopyableError message={q.data.latestError} testId="latest-error" />
            </div>
          )}
          <DataTable
            testId="history-table"
            rows={q.data.history}
            rowKey={(h) => h.runId + h.timestamp}
            columns={[
              { key: "timestamp", header: "When", sortable: true, render: (h) => <span title={utcTitle(h.timestamp)}>{localTime(h.timestamp)}</span> },
              { key: "status", header: "Status", render: (h) => <StatusChip status={h.status} /> },
              { key: "durationMs", header: "Duration", sortable: true, render: (h) => duration(h.durationMs) },
              { key: "runId", header: "Run", render: (h) => <Link to={`/runs/${encodeURIComponent(h.runId)}`}>{h.runId}</Link> },
            ]}
          />
        </>
      )}
    </aside>
  );
}
