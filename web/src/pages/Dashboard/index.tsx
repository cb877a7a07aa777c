// The Dashboard page. Its content is built on the frame's context (useShell) and the API client.
import { EmptyState, PageHeader } from "../../components/PageHeader";

export default function Dashboard() {
  return (
    <section data-testid="page-dashboard">
      <PageHeader title="Dashboard" />
      <EmptyState title="Coming soon">This page is not built yet.</EmptyState>
    </section>
  );
}
