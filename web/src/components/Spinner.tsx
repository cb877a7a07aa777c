// A busy indicator with its text for screen readers and sighted users alike.
export function Spinner({ label = "Loading…", testId }: { label?: string; testId?: string }) {
  return (
    <span className="spinner" role="status" data-testid={testId}>
      <span className="spinner__dot" aria-hidden="true" />
      <span>{label}</span>
    </span>
  );
}

// A page-size loading state.
export function PageLoading({ label = "Loading…" }: { label?: string }) {
  return (
    <div className="page-loading">
      <Spinner label={label} />
    </div>
  );
}
