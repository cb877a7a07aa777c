// Releases: the list (filtered by ?status=), the "New release" dialog for executors and
// above, and a check of the whole audit log.
import { useMutation } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { releasesApi } from "../../api";
import type { Release, ReleaseStatus } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { DataTable } from "../../components/DataTable";
import { FilterBar } from "../../components/FilterBar";
import { envLabel, localTime, utcTitle } from "../../components/format";
import { EmptyState, PageHeader } from "../../components/PageHeader";
import { Spinner } from "../../components/Spinner";
import { StatusChip } from "../../components/StatusChip";
import { useReleases } from "../../components/useReleases";
import { hasRole, useShell } from "../../layouts/shell";
import { NewReleaseDialog } from "./NewReleaseDialog";
import "../../components/insights.css";

const when = (iso: string | null) => <span title={utcTitle(iso)}>{localTime(iso)}</span>;

function AuditCheck() {
  const verify = useMutation({ mutationFn: releasesApi.verifyAudit });
  return (
    <div className="section-stack">
      <div className="row">
        <button type="button" className="btn" onClick={() => verify.mutate()} disabled={verify.isPending} data-testid="audit-verify">
          {verify.isPending ? "Checking…" : "Verify audit log"}
        </button>
        {verify.data?.ok && (
          <span className="chip chip--ok" data-testid="audit-ok">
            ✓ intact, {verify.data.events} events
          </span>
        )}
      </div>
      {verify.data && !verify.data.ok && (
        <div className="notice notice--error" role="alert" data-testid="audit-broken">
          The audit log is broken at event {verify.data.brokenAtSeq ?? "?"} ({verify.data.events} events). Nothing can be signed until it is repaired.
        </div>
      )}
      {verify.isError && <CopyableError message={errorText(verify.error)} />}
    </div>
  );
}

export default function Releases() {
  const { user } = useShell();
  const [params] = useSearchParams();
  const status = (params.get("status") ?? "") as ReleaseStatus | "";
  const { list, releases } = useReleases(status);
  const [creating, setCreating] = useState(false);
  const navigate = useNavigate();
  const canCreate = hasRole(user, "executor");
  useEffect(() => {
    document.title = "Releases · ombrix";
  }, []);
  const open = (r: Release) => navigate(`/releases/${encodeURIComponent(r.id)}`);
  return (
    <section data-testid="page-releases" className="section-stack">
      <PageHeader title="Releases">
        {canCreate && (
          <button type="button" className="btn btn--primary" onClick={() => setCreating(true)} data-testid="new-release-open">
            New release
          </button>
        )}
      </PageHeader>
      <FilterBar
        fields={[
          {
            name: "status",
            label: "Status",
            type: "select",
            allLabel: "Any status",
            options: [
              { value: "draft", label: "draft" },
              { value: "signed", label: "signed" },
              { value: "rejected", label: "rejected" },
            ],
          },
        ]}
      />
      {list.isPending ? (
        <Spinner />
      ) : list.isError ? (
        <CopyableError message={errorText(list.error)} retry={() => void list.refetch()} />
      ) : (list.data.releases ?? []).length === 0 ? (
        <EmptyState title="No releases yet" testId="releases-empty">
          A release groups runs of one environment for sign-off.{" "}
          {canCreate ? "Use “New release” to draft one from the latest runs." : "An executor or approver drafts them."}
        </EmptyState>
      ) : (
        <DataTable
          testId="releases"
          rows={releases}
          rowKey={(r) => r.id}
          onOpen={open}
          empty="No release has this status."
          columns={[
            { key: "name", header: "Name", sortable: true, render: (r) => <strong>{r.name}</strong> },
            { key: "env", header: "Env", sortable: true, render: (r) => envLabel(r.env) },
            { key: "status", header: "Status", sortable: true, render: (r) => <StatusChip status={r.status} /> },
            { key: "createdBy", header: "Created by", sortable: true },
            { key: "createdAt", header: "Created", sortable: true, render: (r) => when(r.createdAt) },
            // A rejection is recorded in the same fields as a signature.
            { key: "signedBy", header: "Signed or rejected by", render: (r) => r.signedBy ?? "—" },
            { key: "signedAt", header: "Decided", render: (r) => (r.signedAt ? when(r.signedAt) : "—") },
            { key: "runs", header: "Runs", value: (r) => r.runIds.length, sortable: true },
          ]}
        />
      )}
      <section className="card">
        <h2 className="section-title">Audit log</h2>
        <AuditCheck />
      </section>
      {canCreate && (
        <NewReleaseDialog
          open={creating}
          onClose={() => setCreating(false)}
          onCreated={(r) => {
            setCreating(false);
            open(r);
          }}
        />
      )}
    </section>
  );
}
