// The Dashboard module: the tile board at /dashboard.
import { lazy, Suspense } from "react";
import { PageLoading } from "../../components/Spinner";

const Board = lazy(() => import("./Board"));

export default function Dashboard() {
  return (
    <Suspense fallback={<PageLoading />}>
      <Board />
    </Suspense>
  );
}
