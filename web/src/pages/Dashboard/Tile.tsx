// The frame of a dashboard tile and the states of its query: each tile loads and fails on
// its own.
import type { UseQueryResult } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { CopyableError, errorText } from "../../components/CopyableError";
import { Spinner } from "../../components/Spinner";
import { tileTitle } from "./tiles";

export function TileState<T>({ q, children, empty }: { q: UseQueryResult<T>; children: (data: T) => ReactNode; empty?: (data: T) => boolean }) {
  if (q.isPending) return <Spinner />;
  if (q.isError) return <CopyableError message={errorText(q.error)} retry={() => void q.refetch()} testId="tile-error" />;
  if (empty?.(q.data)) return <p className="muted" data-testid="tile-empty">No runs in this window.</p>;
  return <>{children(q.data)}</>;
}

export function Tile({ id, wide, children, actions }: { id: string; wide?: boolean; children: ReactNode; actions?: ReactNode }) {
  return (
    <section className={`card tile${wide ? " tile--wide" : ""}`} data-testid={`tile-${id}`} aria-labelledby={`tile-${id}-title`}>
      <div className="tile__head">
        <h2 className="tile__title" id={`tile-${id}-title`}>
          {tileTitle(id)}
        </h2>
        {actions}
      </div>
      {children}
    </section>
  );
}

export const testLink = (key: string) => `/tests?key=${encodeURIComponent(key)}`;
