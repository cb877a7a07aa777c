// Charts drawn after the rest of a page: the chart library is the largest chunk of the UI,
// so a page whose figures and lists are usable without it (the Dashboard) starts loading it
// once it shows them. Until then the chart's place is held at its height, so nothing moves.
// No Suspense boundary: React holds a boundary's content back for up to 300 ms after its
// fallback showed, which would keep the charts away longer than the chunk takes.
import { useEffect, useState, type ComponentType } from "react";

export function later<P extends object>(load: () => Promise<ComponentType<P>>, height: (props: P) => number): ComponentType<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  // One load for every chart of the kind; a failed one is tried again by the next mount.
  const start = () =>
    (pending ??= load().then(
      (c) => (loaded = c),
      (e: unknown) => {
        pending = null;
        throw e;
      },
    ));
  return function LaterChart(props: P) {
    const [Chart, setChart] = useState<ComponentType<P> | null>(() => loaded);
    useEffect(() => {
      if (Chart) return;
      let live = true;
      start().then(
        (c) => live && setChart(() => c),
        () => undefined,
      );
      return () => {
        live = false;
      };
    }, [Chart]);
    return Chart ? <Chart {...props} /> : <div className="chart" style={{ minHeight: height(props) }} aria-busy="true" />;
  };
}
