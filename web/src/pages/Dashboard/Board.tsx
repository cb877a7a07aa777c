// The Dashboard tile board: tiles over the run history, driven by one filter bar (days,
// workflow, env in the URL). Each tile loads and fails on its own. Admins can reorder and
// hide tiles; the layout is saved inside the whole project-settings object.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { analyticsApi } from "../../api";
import { CopyableError, errorText } from "../../components/CopyableError";
import { useWindowFilters, WindowFilterBar, type Filters } from "../../components/WindowFilterBar";
import { PageHeader } from "../../components/PageHeader";
import { Spinner } from "../../components/Spinner";
import { hasRole, useShell } from "../../layouts/shell";
import { applyLayout } from "./tiles";
import { EnvironmentsTile } from "./EnvironmentsTile";
import { ErrorsTile } from "./ErrorsTile";
import { FailingNowTile } from "./FailingNowTile";
import { FlakyTile } from "./FlakyTile";
import { Kpis } from "./Kpis";
import { LayoutEditor } from "./LayoutEditor";
import { RecentRunsTile } from "./RecentRunsTile";
import { RunStatusTile } from "./RunStatusTile";
import { StabilityTile } from "./StabilityTile";
import { Tile } from "./Tile";
import "../../components/insights.css";
import { analyticsKeys } from "../../api/keys/analytics";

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
