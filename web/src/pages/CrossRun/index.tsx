// The Compare page. Its content is built on the frame's context (useShell) and the API client.
import { EmptyState, PageHeader } from "../../components/PageHeader";

export default function CrossRun() {
  return (
    <section data-testid="page-crossrun">
      <PageHeader title="Compare" />
      <EmptyState title="Coming soon">This page is not built yet.</EmptyState>
    </section>
  );
}
