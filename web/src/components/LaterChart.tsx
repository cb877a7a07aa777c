// Charts drawn after the rest of a page: the chart library is the largest chunk of the UI,
// so a page whose figures and lists are usable without it (the Dashboard) loads it once it
// shows them. Until then the chart's place is held at its height, so nothing moves.
import { lazy, Suspense, type ComponentType } from "react";

export function later<P extends object>(load: () => Promise<ComponentType<P>>, height: (props: P) => number): ComponentType<P> {
  const Loaded = lazy(async () => ({ default: await load() }));
  return function LaterChart(props: P) {
    return (
      <Suspense fallback={<div className="chart" style={{ minHeight: height(props) }} aria-busy="true" />}>
        <Loaded {...props} />
      </Suspense>
    );
  };
}
