// The tests of one requirement: last status, run, last seen in the window and ever.
import { Link } from "react-router";
import type { Requirement } from "../api/types";
import { DataTable } from "./DataTable";
import { relativeTime, utcTitle } from "./format";
import { StatusChip } from "./StatusChip";

export function RequirementTests({ requirement }: { requirement: Requirement }) {
  return (
    <DataTable
      testId={`requirement-tests-${requirement.id}`}
      rows={requirement.tests}
      rowKey={(t) => t.testKey}
      empty="No test carries this requirement."
      columns={[
        {
          key: "titlePath",
          header: "Test",
          render: (t) => (
            <Link to={`/tests?key=${encodeURIComponent(t.testKey)}`} data-testid="requirement-test-link">
              {t.titlePath}
            </Link>
          ),
        },
        { key: "file", header: "File", className: "mono" },
        { key: "project", header: "Project" },
        { key: "lastStatus", header: "Last", render: (t) => (t.lastStatus ? <StatusChip status={t.lastStatus} /> : <span className="muted">not in window</span>) },
        { key: "lastRunId", header: "Run", render: (t) => (t.lastRunId ? <Link className="nowrap" to={`/runs/${encodeURIComponent(t.lastRunId)}`}>{t.lastRunId}</Link> : "—") },
        { key: "lastSeen", header: "Last seen", render: (t) => <span className="nowrap" title={utcTitle(t.lastSeen)}>{relativeTime(t.lastSeen)}</span> },
        { key: "knownLastSeen", header: "Ever seen", render: (t) => <span className="nowrap" title={utcTitle(t.knownLastSeen)}>{relativeTime(t.knownLastSeen)}</span> },
      ]}
    />
  );
}

