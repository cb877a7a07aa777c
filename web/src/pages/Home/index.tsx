// The Runs page. Its content is built on the frame's context (useShell) and the API client.
import { EmptyState, PageHeader } from "../../components/PageHeader";

export default function Home() {
  return (
    <section data-testid="page-home">
      <PageHeader title="Runs" />
      <EmptyState title="Coming soon">This page is not built yet.</EmptyState>
    </section>
  );
}
