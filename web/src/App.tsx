// The application shell: asks the server which kind it is (/api/mode) and shows the setup
// wizard, the launcher or a project dashboard accordingly.
import { Suspense } from "react";
import { useQuery } from "@tanstack/react-query";
import { BrowserRouter } from "react-router";
import { getMode } from "./api/shell";
import type { ModeInfo } from "./api/types";
import { CopyableError, errorText } from "./components/CopyableError";
import { lazyPage, RouteBoundary } from "./components/RouteBoundary";
import { PageLoading } from "./components/Spinner";
import { DashboardRoutes } from "./routes";
import { Brand } from "./session/Brand";
import { ServerDownBanner } from "./session/ServerDownBanner";
import { shellKeys } from "./api/keys/shell";

const Setup = lazyPage(() => import("./pages/Setup"));
const Launcher = lazyPage(() => import("./pages/Launcher"));

export function ModeView({ mode }: { mode: ModeInfo }) {
  if (mode.mode === "setup") return <Setup mode={mode} />;
  if (mode.mode === "launcher") return <Launcher mode={mode} />;
  return <DashboardRoutes mode={mode} />;
}

export default function App() {
  const mode = useQuery({ queryKey: shellKeys.mode, queryFn: getMode, staleTime: Infinity, retry: 2 });
  return (
    <BrowserRouter>
      <ServerDownBanner />
      {mode.isPending ? (
        <PageLoading />
      ) : mode.error ? (
        <main className="auth-page">
          <section className="auth-card">
            <Brand className="auth-card__brand" />
            <CopyableError message={errorText(mode.error)} retry={() => void mode.refetch()} />
          </section>
        </main>
      ) : (
        <RouteBoundary>
          <Suspense fallback={<PageLoading />}>
            <ModeView mode={mode.data} />
          </Suspense>
        </RouteBoundary>
      )}
    </BrowserRouter>
  );
}
