// Lazily loaded pages that survive a server that is away. A page whose code cannot be
// fetched shows the reconnect banner and its error with a retry (like a page whose data
// cannot load); once the server answers again the page loads by itself. React.lazy keeps
// a failed import for good, so `lazyPage` starts a fresh import after a failure.
import { Component, lazy, type ComponentType, type ErrorInfo, type ReactNode } from "react";
import { useLocation } from "react-router";
import { onSessionEvent, reportOffline } from "../api/core";
import { CopyableError, errorText } from "./CopyableError";

// The bundler's own texts ("Unable to preload CSS for …", "Failed to fetch dynamically
// imported module") name files, not the cause: a page's code fails to load when the server
// does not answer.
const PAGE_LOAD_FAILED = "This page could not load because the server does not answer.";

class PageLoadError extends Error {}

// The pages whose import failed, each with how to start a fresh one; a boundary's retry
// runs them. (Renewing on the next render instead would retry at once, without end.)
const renewals = new Set<() => void>();

export function lazyPage<P extends object>(load: () => Promise<{ default: ComponentType<P> }>): ComponentType<P> {
  const make = (): ComponentType<P> =>
    lazy(() =>
      load().catch(() => {
        renewals.add(() => (Loaded = make()));
        throw new PageLoadError(PAGE_LOAD_FAILED);
      }),
    );
  let Loaded = make();
  return function Page(props: P) {
    return <Loaded {...props} />;
  };
}

function renewFailedPages() {
  for (const renew of renewals) renew();
  renewals.clear();
}

interface BoundaryProps {
  resetKey: string;
  children: ReactNode;
}

class Boundary extends Component<BoundaryProps, { error: Error | null }> {
  state = { error: null as Error | null };
  private unsubscribe: (() => void) | null = null;

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  componentDidMount() {
    this.unsubscribe = onSessionEvent((e) => {
      if (e === "online" && this.state.error instanceof PageLoadError) this.retry();
    });
  }

  componentWillUnmount() {
    this.unsubscribe?.();
  }

  componentDidCatch(error: Error, _info: ErrorInfo) {
    // The banner then checks the server every second and says "online" when it answers.
    if (error instanceof PageLoadError) reportOffline();
  }

  componentDidUpdate(prev: BoundaryProps) {
    if (prev.resetKey !== this.props.resetKey && this.state.error) this.retry();
  }

  retry = () => {
    renewFailedPages();
    this.setState({ error: null });
  };

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <section className="page-error" data-testid="route-error">
        <CopyableError message={errorText(this.state.error)} retry={this.retry} />
      </section>
    );
  }
}

// A boundary over the lazy routes; moving to another page clears a shown error.
export function RouteBoundary({ children }: { children: ReactNode }) {
  const location = useLocation();
  return <Boundary resetKey={location.pathname}>{children}</Boundary>;
}
