import { useMutation } from "@tanstack/react-query";
import * as runs from "../../api/runs";
import { CopyableError, errorText } from "../../components/CopyableError";
import { DataTable } from "../../components/DataTable";

// The dry run of the chosen workflow's variables: which can be read now, and from where.
export function CheckSecrets({ workflow }: { workflow: string }) {
  const check = useMutation({ mutationFn: () => runs.resolveWorkflow(workflow) });
  const vars = (check.data?.steps ?? []).flatMap((s) => s.variables.map((v) => ({ step: s.index, ...v })));
  return (
    <div className="check-secrets">
      <button type="button" className="btn btn--small btn--ghost" onClick={() => check.mutate()} disabled={check.isPending || !workflow} data-testid="check-secrets">
        {check.isPending ? "Checking…" : "Check secrets"}
      </button>
      {check.isError && <CopyableError message={errorText(check.error)} testId="check-secrets-error" />}
      {check.data &&
        (vars.length === 0 ? (
          <p className="muted" data-testid="check-secrets-result">This workflow sets no variables.</p>
        ) : (
          <DataTable
            testId="check-secrets-result"
            rows={vars}
            rowKey={(v) => `${v.step}-${v.key}`}
            columns={[
              { key: "step", header: "Step" },
              { key: "key", header: "Variable", render: (v) => <span className="mono">{v.key}</span> },
              { key: "kind", header: "Kind" },
              { key: "source", header: "Source" },
              {
                key: "ok",
                header: "Readable",
                render: (v) => (v.ok ? <span className="state state--passed">yes</span> : <span className="state state--failed">{v.error ?? "no"}</span>),
              },
            ]}
          />
        ))}
    </div>
  );
}
