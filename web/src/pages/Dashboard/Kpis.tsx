import { useQuery } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { analyticsApi } from "../../api";
import { CopyableError, errorText } from "../../components/CopyableError";
import { useFailingNow } from "../../components/failingNow";
import { percent } from "../../components/format";
import type { Filters } from "../../components/WindowFilterBar";
import { analyticsKeys } from "../../api/keys/analytics";

export function Kpis({ f }: { f: Filters }) {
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
