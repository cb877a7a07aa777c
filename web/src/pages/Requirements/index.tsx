// The Requirements page. Its content is built on the frame's context (useShell) and the API client.
import { EmptyState, PageHeader } from "../../components/PageHeader";

export default function Requirements() {
  return (
    <section data-testid="page-requirements">
      <PageHeader title="Requirements" />
      <EmptyState title="Coming soon">This page is not built yet.</EmptyState>
    </section>
  );
}
