// A Playwright config whose text names no `json` reporter: runs read their results from that
// reporter, so every run of such a config is recorded as failed. A warning only; the config
// stays usable (a reporter built at run time is not seen in the text).
export function JsonReporterWarning({ configs, testId }: { configs: string[]; testId: string }) {
  if (configs.length === 0) return null;
  return (
    <span className="field__hint field__hint--warn" role="note" data-testid={testId}>
      {configs.join(", ")} {configs.length === 1 ? "has" : "have"} no <code>json</code> reporter: without one every
      run is recorded as failed, even when its tests pass. Add <code>['json']</code> to the config's reporter list
      (without its own <code>outputFile</code>); other reporters can stay beside it.
    </span>
  );
}
