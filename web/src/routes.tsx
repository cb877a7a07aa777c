// The client route map of a dashboard. Every page is its own lazily loaded chunk; paths
// never contain a dot and never begin with "api", "static" or "metrics" (the server
// answers only such paths with the app).
import { Suspense, type ReactNode } from "react";
import { Route, Routes } from "react-router";
import type { ModeInfo } from "./api/types";
import { EmptyState } from "./components/PageHeader";
import { lazyPage, RouteBoundary } from "./components/RouteBoundary";
import { PageLoading } from "./components/Spinner";

const DashboardLayout = lazyPage(() => import("./layouts/DashboardLayout"));
const Home = lazyPage(() => import("./pages/Home"));
const Dashboard = lazyPage(() => import("./pages/Dashboard"));
const CrossRun = lazyPage(() => import("./pages/CrossRun"));
const Tests = lazyPage(() => import("./pages/Tests"));
const Requirements = lazyPage(() => import("./pages/Requirements"));
const Releases = lazyPage(() => import("./pages/Releases"));
const Release = lazyPage(() => import("./pages/Release"));
const Help = lazyPage(() => import("./pages/Help"));
const Settings = lazyPage(() => import("./pages/Settings"));

const page = (el: ReactNode) => (
  <RouteBoundary>
    <Suspense fallback={<PageLoading />}>{el}</Suspense>
  </RouteBoundary>
);

function NotFound() {
  return <EmptyState title="Page not found" testId="not-found" level={1}>There is no page at this address.</EmptyState>;
}

export function DashboardRoutes({ mode }: { mode: ModeInfo }) {
  return (
    <Routes>
      <Route element={page(<DashboardLayout mode={mode} />)}>
        <Route path="login" element={null} />
        <Route index element={page(<Home />)} />
        <Route path="runs" element={page(<Home />)} />
        <Route path="runs/:id" element={page(<Home />)} />
        <Route path="dashboard" element={page(<Dashboard />)} />
        <Route path="settings/:section" element={page(<Settings />)} />
        <Route path="compare" element={page(<CrossRun />)} />
        <Route path="compare/:view" element={page(<CrossRun />)} />
        <Route path="tests" element={page(<Tests />)} />
        <Route path="tests/flaky" element={page(<Tests />)} />
        <Route path="requirements" element={page(<Requirements />)} />
        <Route path="releases" element={page(<Releases />)} />
        <Route path="releases/:id" element={page(<Release />)} />
        <Route path="help" element={page(<Help />)} />
        <Route path="*" element={<NotFound />} />
      </Route>
    </Routes>
  );
}
