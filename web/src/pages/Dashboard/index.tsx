// The Dashboard module: the tile board at /dashboard, and the administration area at
// /settings/:section (built separately).
import { lazy, Suspense } from "react";
import { useParams } from "react-router";
import { EmptyState, PageHeader } from "../../components/PageHeader";
import { PageLoading } from "../../components/Spinner";

const Board = lazy(() => import("./Board"));

function SettingsPlaceholder() {
  return (
    <section data-testid="page-settings">
      <PageHeader title="Settings" />
      <EmptyState title="Coming soon">This page is not built yet.</EmptyState>
    </section>
  );
}

export default function Dashboard() {
  const { section } = useParams();
  if (section) return <SettingsPlaceholder />;
  return (
    <Suspense fallback={<PageLoading />}>
      <Board />
    </Suspense>
  );
}
