// Release: review a release's evidence and close it. Drafts can have their runs edited
// and be signed or rejected by an approver who is not their author; a signed release can
// be verified, its pack downloaded and its frozen report opened.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { Link, useParams } from "react-router";
import { releasesApi } from "../../api";
import type { ReleaseDetail, UserInfo } from "../../api/types";
import { CountBars, TALLY_SERIES } from "../../components/Charts";
import { CopyableError, errorText } from "../../components/CopyableError";
import { DataTable } from "../../components/DataTable";
import { duration, envLabel, localTime, utcTitle } from "../../components/format";
import { EmptyState, PageHeader } from "../../components/PageHeader";
import { PageLoading } from "../../components/Spinner";
import { StatusChip } from "../../components/StatusChip";
import { useToast } from "../../components/Toast";
import { hasRole, useShell } from "../../layouts/shell";
import { RequirementTests } from "../../components/RequirementTests";
import { EditRunsDialog, RejectDialog, SignDialog } from "./dialogs";
import { browsersText, detailPairs } from "./display";
import { EvidenceNav } from "./EvidenceNav";
import { openEvidence, printEvidence } from "./evidenceWindow";
import "../../components/insights.css";
import { releasesKeys } from "../../api/keys/releases";

// Why this account may not sign, or null when it may. The author is the creator or anyone
// who drafted or changed the run list.
export function signBlocker(user: UserInfo, detail: ReleaseDetail): string | null {
  if (user.auth_source === "sso") return "An SSO account cannot sign: signing needs a local password.";
  const id = detail.release.id;
  const author =
    detail.release.createdBy === user.username ||
    detail.audit.some((e) => e.target === id && e.user === user.username && (e.action === "release.created" || e.action === "release.runs_changed"));
  if (author) return "You drafted or changed this release; another approver must sign it.";
  return null;
}

function CopyText({ text, testId }: { text: string; testId?: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <span className="row">
      <code className="mono" style={{ overflowWrap: "anywhere" }} data-testid={testId}>
        {text}
      </code>
      <button
        type="button"
        className="btn btn--small btn--ghost"
        onClick={() => void navigator.clipboard?.writeText(text).then(() => setCopied(true), () => setCopied(false))}
      >
        {copied ? "Copied" : "Copy"}
      </button>
    </span>
  );
}

function Verify({ id }: { id: string }) {
  const verify = useMutation({ mutationFn: () => releasesApi.verifyRelease(id) });
  return (
    <div className="section-stack" data-testid="verify">
      <div>
        <button type="button" className="btn" onClick={() => verify.mutate()} disabled={verify.isPending} data-testid="verify-run">
          {verify.isPending ? "Verifying…" : "Verify"}
        </button>
      </div>
      {verify.isError && <CopyableError message={errorText(verify.error)} testId="verify-error" />}
      {verify.data && (
        <>
          <div className={verify.data.ok ? "notice notice--ok" : "notice notice--error"} data-testid="verify-result">
            {verify.data.ok ? "✓ The evidence pack, the audit chain and the signature event all check out." : "✗ A check failed: the pack or the log was changed after signing."}
          </div>
          <ul className="check-list">
            {verify.data.checks.map((c) => (
              <li key={c.name} data-testid="verify-check" data-ok={String(c.ok)} className={c.ok ? undefined : "check-list__bad"}>
                <StatusChip status={c.ok ? "passed" : "failed"} />
                <strong>{c.name}</strong>
                <span className="muted">{c.detail}</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

export default function ReleasePage() {
  const { id = "" } = useParams();
  const { user } = useShell();
  const client = useQueryClient();
  const toast = useToast();
  const q = useQuery({ queryKey: releasesKeys.release(id), queryFn: () => releasesApi.getRelease(id) });
  const [dialog, setDialog] = useState<"sign" | "reject" | "runs" | null>(null);
  const [testFilter, setTestFilter] = useState("");
  useEffect(() => {
    document.title = `${q.data?.release.name ?? "Release"} · ombrix`;
  }, [q.data?.release.name]);
  const summary = q.data?.summary ?? null;
  const tests = useMemo(() => {
    const order: Record<string, number> = { unexpected: 0, flaky: 1, skipped: 2, expected: 3 };
    return [...(summary?.tests ?? [])]
      .filter((t) => !testFilter || t.status === testFilter)
      .sort((a, b) => (order[a.status] ?? 9) - (order[b.status] ?? 9) || a.titlePath.localeCompare(b.titlePath));
  }, [summary, testFilter]);

  if (q.isPending) return <PageLoading />;
  if (q.isError)
    return (
      <section data-testid="page-release" className="section-stack">
        <PageHeader title="Release" />
        <CopyableError message={errorText(q.error)} retry={() => void q.refetch()} testId="release-error" />
        <Link to="/releases">Back to releases</Link>
      </section>
    );

  const { release, audit } = q.data;
  const reload = () => {
    void client.invalidateQueries({ queryKey: releasesKeys.release(id) });
    void client.invalidateQueries({ queryKey: releasesKeys.list });
  };
  const done = (verb: string) => () => {
    setDialog(null);
    toast(`Release ${verb}.`);
    reload();
  };
  const unmet = (summary?.requirements ?? []).some((r) => r.status === "not_met");
  const blocker = signBlocker(user, q.data);
  const draft = release.status === "draft";
  const signed = release.status === "signed";
  const shownRunIds = summary ? summary.runs.map((r) => r.id).concat(summary.missingRunIds) : release.runIds;

  return (
    <section data-testid="page-release" className="section-stack">
      <PageHeader title={release.name}>
        <StatusChip status={release.status} testId="release-status" />
      </PageHeader>
      <div className="card section-stack">
        <dl className="facts" data-testid="release-facts">
          <dt>Id</dt>
          <dd className="mono">{release.id}</dd>
          <dt>Environment</dt>
          <dd data-testid="release-env">{envLabel(release.env)}</dd>
          <dt>Created</dt>
          <dd>
            {release.createdBy} · <span title={utcTitle(release.createdAt)}>{localTime(release.createdAt)}</span>
          </dd>
          {release.signedBy && (
            <>
              <dt>{release.status === "rejected" ? "Rejected" : "Signed"}</dt>
              <dd data-testid="release-signer">
                {release.signedBy} · <span title={utcTitle(release.signedAt)}>{localTime(release.signedAt)}</span>
              </dd>
            </>
          )}
          {release.meaning && (
            <>
              <dt>Meaning</dt>
              <dd>{release.meaning}</dd>
            </>
          )}
          {release.comment && (
            <>
              <dt>Comment</dt>
              <dd style={{ whiteSpace: "pre-wrap" }}>{release.comment}</dd>
            </>
          )}
          {release.packSha256 && (
            <>
              <dt>Pack SHA-256</dt>
              <dd>
                <CopyText text={release.packSha256} testId="pack-sha" />
              </dd>
            </>
          )}
        </dl>
        <div className="row" data-testid="release-actions">
          {draft && hasRole(user, "executor") && (
            <button type="button" className="btn" onClick={() => setDialog("runs")} data-testid="edit-runs-open">
              Edit runs
            </button>
          )}
          {draft && user.approver && (
            <>
              <button type="button" className="btn btn--primary" disabled={!!blocker} onClick={() => setDialog("sign")} data-testid="sign-open" aria-describedby={blocker ? "sign-blocker" : undefined}>
                Sign
              </button>
              <button type="button" className="btn btn--danger" disabled={user.auth_source === "sso"} onClick={() => setDialog("reject")} data-testid="reject-open">
                Reject
              </button>
              {blocker && (
                <span className="muted" id="sign-blocker" data-testid="sign-blocker">
                  {blocker}
                </span>
              )}
            </>
          )}
          {signed && (
            <>
              <a className="btn" href={releasesApi.packUrl(release.id)} download={`${release.id}-evidence-pack.zip`} data-testid="pack-download">
                Download evidence pack
              </a>
              <button type="button" className="btn" onClick={() => openEvidence(release.id)} data-testid="report-open">
                Open evidence report
              </button>
              <button type="button" className="btn btn--ghost" onClick={() => printEvidence(release.id)}>
                Print report
              </button>
            </>
          )}
          {release.status === "rejected" && <span className="muted">A rejected release is read-only.</span>}
        </div>
        {signed && <Verify id={release.id} />}
      </div>

      {!summary ? (
        <EmptyState title="Evidence summary unreadable" testId="summary-missing">
          {signed ? "Verify the pack: the stored summary could not be read." : "The evidence of this release could not be put together."}
        </EmptyState>
      ) : (
        <div className="layout-grid">
          <EvidenceNav
            sections={[
              { id: "runs", label: "Runs", count: summary.runs.length, warn: summary.missingRunIds.length > 0 },
              { id: "requirements", label: "Requirements", count: summary.requirements.length, warn: unmet },
              { id: "tests", label: "Tests", count: summary.tests.length },
              { id: "versions", label: "Versions" },
              { id: "audit", label: "Audit trail", count: audit.length },
            ]}
          />
          <div className="section-stack" style={{ minWidth: 0 }}>
            <section id="runs" className="card section-stack" data-testid="release-runs">
              <h2 className="section-title">
                Runs <span className="count" data-testid="release-run-count">{summary.runs.length}</span>
              </h2>
              {summary.missingRunIds.length > 0 && (
                <div className="notice notice--warn" role="alert" data-testid="missing-runs">
                  No longer in storage: {summary.missingRunIds.join(", ")}. Edit the run list before signing.
                </div>
              )}
              <DataTable
                testId="release-run"
                rows={summary.runs}
                rowKey={(r) => r.id}
                empty="This release holds no run yet."
                columns={[
                  { key: "id", header: "Run", priority: 1, className: "nowrap", render: (r) => <Link to={`/runs/${encodeURIComponent(r.id)}`}>{r.id}</Link> },
                  { key: "workflowName", header: "Workflow", priority: 2, value: (r) => r.workflowName || r.workflow || "—" },
                  { key: "timestamp", header: "When", priority: 3, render: (r) => <span className="nowrap" title={utcTitle(r.timestamp)}>{localTime(r.timestamp)}</span> },
                  { key: "passed", header: "Passed", priority: 2, value: (r) => r.counts.passed },
                  { key: "failed", header: "Failed", priority: 1, value: (r) => r.counts.failed },
                  { key: "flaky", header: "Flaky", priority: 2, value: (r) => r.counts.flaky },
                  { key: "skipped", header: "Skipped", priority: 3, value: (r) => r.counts.skipped },
                  { key: "projectVersion", header: "Code version", priority: 3, value: (r) => r.projectVersion ?? "unknown" },
                ]}
              />
              <CountBars
                data={[{ bucket: "all runs", ...summary.totals }]}
                category="bucket"
                height={150}
                caption="Totals of the release"
                testId="release-totals"
                series={[...TALLY_SERIES, { key: "unknown", name: "unknown", color: "text" }]}
              />
            </section>
            <section id="requirements" className="card section-stack" data-testid="release-requirements">
              <h2 className="section-title">Requirements</h2>
              {summary.requirements.length === 0 ? (
                <p className="muted">No requirement is tagged in these runs.</p>
              ) : (
                summary.requirements.map((r) => (
                  <details key={r.id} data-testid={`release-requirement-${r.id}`}>
                    <summary className="row" style={{ cursor: "pointer" }}>
                      <strong className="mono">{r.id}</strong>
                      <StatusChip status={r.status} testId={`release-requirement-status-${r.id}`} />
                      {r.flaky && <span className="chip chip--warn">≈ flaky</span>}
                    </summary>
                    <RequirementTests requirement={r} />
                  </details>
                ))
              )}
            </section>
            <section id="tests" className="card section-stack">
              <div className="tile__head">
                <h2 className="section-title">Tests</h2>
                <label className="field field--inline">
                  <span className="field__label">Status</span>
                  <select value={testFilter} onChange={(e) => setTestFilter(e.target.value)}>
                    <option value="">All (failures first)</option>
                    <option value="unexpected">failed</option>
                    <option value="flaky">flaky</option>
                    <option value="skipped">skipped</option>
                    <option value="expected">passed</option>
                  </select>
                </label>
              </div>
              <DataTable
                testId="release-test"
                rows={tests}
                rowKey={(t) => `${t.runId}|${t.testKey}`}
                empty="No test matches."
                copyable
                columns={[
                  { key: "titlePath", header: "Test", priority: 1, render: (t) => <Link to={`/tests?key=${encodeURIComponent(t.testKey)}`}>{t.titlePath}</Link> },
                  { key: "file", header: "File", priority: 3, className: "mono" },
                  { key: "project", header: "Project", priority: 3 },
                  { key: "status", header: "Status", priority: 1, render: (t) => <StatusChip status={t.status} /> },
                  { key: "durationMs", header: "Duration", priority: 3, render: (t) => duration(t.durationMs) },
                  { key: "runId", header: "Run", priority: 2, className: "nowrap" },
                ]}
              />
            </section>
            <section id="versions" className="card">
              <h2 className="section-title">Versions</h2>
              <dl className="facts">
                <dt>ombrix</dt>
                <dd>{summary.versions.ombrix ?? "unknown"}</dd>
                <dt>Playwright</dt>
                <dd>{summary.versions.playwright ?? "unknown"}</dd>
                <dt>Browsers</dt>
                <dd data-testid="release-browsers">{browsersText(summary.versions.browsers)}</dd>
                <dt>Summary built</dt>
                <dd>{localTime(summary.generatedAt)}</dd>
              </dl>
            </section>
            <section id="audit" className="card section-stack">
              <h2 className="section-title">Audit trail</h2>
              <DataTable
                testId="audit"
                rows={audit}
                rowKey={(e) => String(e.seq)}
                empty="No event recorded."
                columns={[
                  { key: "seq", header: "Seq" },
                  { key: "ts", header: "When", render: (e) => <span className="nowrap" title={utcTitle(e.ts)}>{localTime(e.ts)}</span> },
                  { key: "user", header: "User" },
                  { key: "action", header: "Action", className: "mono" },
                  { key: "detailsJson", header: "Details", render: (e) => (
                    <span className="audit-details" data-testid="audit-details">
                      {detailPairs(e.detailsJson).map(([k, v], i) => (
                        <span key={i} className="audit-details__pair">{k && <span className="muted">{k}: </span>}<span className="mono">{v}</span></span>
                      ))}
                    </span>
                  ) },
                ]}
              />
            </section>
          </div>
        </div>
      )}

      {draft && (
        <>
          <SignDialog open={dialog === "sign"} release={release} runIds={shownRunIds} unmet={unmet} onClose={() => setDialog(null)} onDone={done("signed")} onStale={reload} />
          <RejectDialog open={dialog === "reject"} release={release} onClose={() => setDialog(null)} onDone={done("rejected")} />
          <EditRunsDialog open={dialog === "runs"} release={release} onClose={() => setDialog(null)} />
        </>
      )}
    </section>
  );
}
