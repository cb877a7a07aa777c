// The Tests page. Its content is built on the frame's context (useShell) and the API client.
import { EmptyState, PageHeader } from "../../components/PageHeader";

export default function Tests() {
  return (
    <section data-testid="page-tests">
      <PageHeader title="Tests" />
      <EmptyState title="Coming soon">This page is not built yet.</EmptyState>
    </section>
  );
}
