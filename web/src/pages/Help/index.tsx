// The Help page. Its content is built on the frame's context (useShell) and the API client.
import { EmptyState, PageHeader } from "../../components/PageHeader";

export default function Help() {
  return (
    <section data-testid="page-help">
      <PageHeader title="Help" />
      <EmptyState title="Coming soon">This page is not built yet.</EmptyState>
    </section>
  );
}
