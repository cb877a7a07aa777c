// The sections of a comparison of two runs (a diff or a baseline): totals side by side,
// then Newly failed, Newly flaky, Newly passed, Still failing, Added and Removed.
import { Link } from "react-router";
import type { RunDiff, TestRow } from "../../api/types";
import { CountBars, TALLY_SERIES } from "../../components/Charts";
import { DataTable, type Column } from "../../components/DataTable";
import { duration } from "../../components/format";
import { StatusChip } from "../../components/StatusChip";

export const DIFF_SECTIONS: { key: keyof Omit<RunDiff, "a" | "b" | "totals">; title: string; testId: string }[] = [
  { key: "newlyFailed", title: "Newly failed", testId: "diff-newly-failed" },
  { key: "newlyFlaky", title: "Newly flaky", testId: "diff-newly-flaky" },
  { key: "newlyPassed", title: "Newly passed", testId: "diff-newly-passed" },
  { key: "stillFailing", title: "Still failing", testId: "diff-still-failing" },
  { key: "added", title: "Added", testId: "diff-added" },
  { key: "removed", title: "Removed", testId: "diff-removed" },
];

const columns: Column<TestRow>[] = [
  {
    key: "titlePath",
    header: "Test",
    priority: 1,
    sortable: true,
    render: (r) => (
      <Link to={`/tests?key=${encodeURIComponent(r.key)}`} onClick={(e) => e.stopPropagation()}>
        {r.titlePath || r.title}
      </Link>
    ),
  },
  { key: "file", header: "File", priority: 3, sortable: true, className: "mono" },
  { key: "project", header: "Project", priority: 3, sortable: true },
  { key: "status", header: "Status", priority: 1, render: (r) => <StatusChip status={r.status} /> },
  { key: "durationMs", header: "Duration", priority: 2, sortable: true, render: (r) => duration(r.durationMs) },
  {
    key: "errorMessage",
    header: "Error",
    priority: 1,
    render: (r) =>
      r.errorMessage ? (
        <span className="mono truncate" style={{ display: "inline-block", maxWidth: "min(360px, 25vw)" }} title={r.errorMessage}>
          {r.errorMessage}
        </span>
      ) : (
        ""
      ),
  },
];

export function DiffView({ diff, aLabel = "a", bLabel = "b" }: { diff: RunDiff; aLabel?: string; bLabel?: string }) {
  const t = diff.totals;
  return (
    <div className="section-stack" data-testid="diff">
      <section className="card">
        <h2 className="section-title">Totals</h2>
        <CountBars
          data={[
            { side: `${aLabel} · ${diff.a.id}`, ...t.a },
            { side: `${bLabel} · ${diff.b.id}`, ...t.b },
          ]}
          category="side"
          height={180}
          caption="Totals of both runs"
          series={TALLY_SERIES}
          testId="diff-totals"
        />
      </section>
      {DIFF_SECTIONS.map((s) => (
        <section key={s.key} className="card diff-section" data-testid={s.testId}>
          <h2>
            {s.title} <span className="count">{diff[s.key].length}</span>
          </h2>
          {diff[s.key].length === 0 ? (
            <p className="muted" style={{ margin: 0 }}>
              No differences.
            </p>
          ) : (
            <DataTable columns={columns} rows={diff[s.key]} rowKey={(r) => r.key} testId={`${s.testId}-table`} copyable />
          )}
        </section>
      ))}
    </div>
  );
}
