// Help: what the words on the other pages mean, how to call the server from outside, and
// what the server knows about itself (version, tools, environment).
import "./help.css";
import { useQuery } from "@tanstack/react-query";
import { getDependencies } from "../../api/runs";
import { getHealth } from "../../api/shell";
import { CopyableError, errorText } from "../../components/CopyableError";
import { EnvironmentReport } from "../../components/EnvironmentReport";
import { PageHeader } from "../../components/PageHeader";
import { Spinner } from "../../components/Spinner";
import { useShell } from "../../layouts/shell";
import { runsKeys } from "../../api/keys/runs";
import { shellKeys } from "../../api/keys/shell";

function duration(s: number): string {
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  return [d ? `${d} d` : "", h ? `${h} h` : "", `${m} m`].filter(Boolean).join(" ");
}

const yes = (b: boolean | undefined) => (b === undefined ? "…" : b ? "✓ yes" : "✗ no");

function Diagnostics() {
  const { mode, capabilities: c } = useShell();
  const health = useQuery({ queryKey: shellKeys.health, queryFn: getHealth, retry: false });
  const deps = useQuery({ queryKey: runsKeys.dependencies, queryFn: getDependencies, retry: false });
  const rows: [string, React.ReactNode, string?][] = [
    ["Version", health.data?.version ?? mode.version, "help-version"],
    ["Commit", <span className="mono">{health.data?.commit ?? mode.commit}</span>],
    ["Up for", health.data ? duration(health.data.uptime_s) : "…"],
    ["Runtime", c?.runtime ?? "…"],
    ["Package manager", c ? `${c.package_manager}${c.package_manager_detected ? ` (detected: ${c.package_manager_detected})` : ""}` : "…"],
    ["Dependencies", deps.data ? `${deps.data.installed ? "✓ installed" : "✗ missing"}${deps.data.message ? ` — ${deps.data.message}` : ""}` : "…"],
    ["git", yes(c?.git)],
    ["Java (for Allure)", yes(c?.java)],
    ["Allure report", c ? (c.allure_missing.length ? `✗ needs ${c.allure_missing.join(", ")}` : "✓ available") : "…"],
    ["bun", c ? `${yes(c.bun)}${c.bun_in_container ? " (in the container)" : ""}` : "…"],
    ["Concurrent runs", c ? `${c.max_concurrent_runs}${c.max_concurrent_runs_requested !== c.max_concurrent_runs ? ` (asked for ${c.max_concurrent_runs_requested})` : ""}` : "…"],
  ];
  return (
    <div className="card" data-testid="help-diagnostics">
      <h2>This server</h2>
      {health.error && <CopyableError message={errorText(health.error)} retry={() => void health.refetch()} />}
      {health.isPending && <Spinner />}
      <dl className="facts">
        {rows.map(([k, v, id]) => (
          <div key={k} className="facts__row"><dt>{k}</dt><dd data-testid={id}>{v}</dd></div>
        ))}
      </dl>
    </div>
  );
}

const ROLES: [string, string, string, string, string][] = [
  ["See runs, reports, analytics and releases", "✓", "✓", "✓", "✓"],
  ["Start runs, schedules and edit env files", "—", "✓", "✓", "✓"],
  ["Sign or reject releases", "if approver", "if approver", "if approver", "if approver"],
  ["Workflows, users and project settings", "—", "—", "✓", "✓"],
  ["Sign-in settings, other superAdmins, approvers, .env", "—", "—", "—", "✓"],
];

export default function Help() {
  const origin = window.location.origin;
  return (
    <section data-testid="page-help" className="stack">
      <PageHeader title="Help" />
      <div className="grid-2 grid-2--top">
        <div className="stack">
          <div className="card">
            <h2>Words used here</h2>
            <dl className="glossary">
              <dt>Flaky</dt><dd>A test that failed and then passed on a retry in the same run, or that changes outcome between runs without a code change.</dd>
              <dt>Failing now, streak, fresh</dt><dd>A test failing in the newest run; its streak is how many runs in a row it has failed; “new” means it passed in the run before.</dd>
              <dt>Baseline</dt><dd>The last green run before the one you look at: comparing against it shows what broke since things were fine.</dd>
              <dt>Not verified</dt><dd>A requirement whose tagged tests have not run in the chosen window, so nothing says whether it is met.</dd>
              <dt>Evidence pack</dt><dd>The signed archive of a release: its runs, tests, requirements and audit trail, checked offline by the command below.</dd>
            </dl>
          </div>
          <div className="card">
            <h2>Keyboard</h2>
            <ul>
              <li><kbd>/</kbd> focuses the search field of a page.</li>
              <li><kbd>↑</kbd> <kbd>↓</kbd> move through table rows; <kbd>Enter</kbd> opens the row.</li>
              <li><kbd>Esc</kbd> closes a dialog.</li>
            </ul>
          </div>
          <div className="card">
            <h2>Start a workflow from another system</h2>
            <p>Generate a webhook token for the workflow under Settings › Workflows, then:</p>
            <pre className="code-block">{`curl -X POST -H "Authorization: Bearer trvh_…" \\\n  -H "Content-Type: application/json" -d '{"env":"staging"}' \\\n  ${origin}/api/webhook/workflows/<workflow id>/run`}</pre>
            <h2>Check an evidence pack offline</h2>
            <pre className="code-block">ombrix --verify-pack &lt;path to the pack .zip&gt;</pre>
          </div>
        </div>
        <div className="stack">
          <Diagnostics />
          <EnvironmentReport />
          <div className="card">
            <h2>Who may do what</h2>
            <div className="table-wrap" tabIndex={0} role="region" aria-label="Who may do what"><table className="table" data-testid="help-roles">
              <thead><tr><th scope="col">Action</th><th scope="col">viewer</th><th scope="col">executor</th><th scope="col">admin</th><th scope="col">superAdmin</th></tr></thead>
              <tbody>{ROLES.map((r) => <tr key={r[0]}>{r.map((c, i) => (i === 0 ? <th key={i} scope="row">{c}</th> : <td key={i}>{c}</td>))}</tr>)}</tbody>
            </table></div>
          </div>
        </div>
      </div>
    </section>
  );
}
