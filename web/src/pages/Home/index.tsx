// Home: the run console on "/", the run history on "/runs" and one run on "/runs/:id".
import { useLocation, useParams } from "react-router";
import { PageHeader } from "../../components/PageHeader";
import { hasRole, useShell } from "../../layouts/shell";
import { QueuePanel, StartForm, StatusCard, useQueue } from "./Console";
import { DependencyBanner } from "./DependencyBanner";
import { History } from "./History";
import { RunDetail } from "./RunDetail";
import { SchedulesPanel } from "./Schedules";
import "./home.css";

function RunConsole() {
  const { user } = useShell();
  const queue = useQueue();
  return (
    <section data-testid="page-home">
      <PageHeader title="Runs" />
      <DependencyBanner />
      <div className="home-grid">
        {hasRole(user, "executor") && <StartForm />}
        <StatusCard queue={queue.data} />
      </div>
      <QueuePanel queue={queue} />
      <SchedulesPanel />
      <History limit={10} />
    </section>
  );
}

function RunHistory() {
  return (
    <section data-testid="page-runs">
      <PageHeader title="Run history" />
      <History />
    </section>
  );
}

export default function Home() {
  const { id } = useParams();
  const { pathname } = useLocation();
  if (id) return <RunDetail key={id} />;
  if (pathname.replace(/\/+$/, "") === "/runs") return <RunHistory />;
  return <RunConsole />;
}
