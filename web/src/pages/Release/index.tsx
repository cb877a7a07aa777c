// The Release page. Its content is built on the frame's context (useShell) and the API client.
import { EmptyState, PageHeader } from "../../components/PageHeader";

export default function Release() {
  return (
    <section data-testid="page-release">
      <PageHeader title="Release" />
      <EmptyState title="Coming soon">This page is not built yet.</EmptyState>
    </section>
  );
}
