// The Releases page. Its content is built on the frame's context (useShell) and the API client.
import { EmptyState, PageHeader } from "../../components/PageHeader";

export default function Releases() {
  return (
    <section data-testid="page-releases">
      <PageHeader title="Releases" />
      <EmptyState title="Coming soon">This page is not built yet.</EmptyState>
    </section>
  );
}
