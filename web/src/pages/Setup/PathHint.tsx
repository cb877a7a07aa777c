import { useEffect, useRef, useState } from "react";
import { validatePath } from "../../api/setup";
import type { PathCheck } from "../../api/types";
import { errorText } from "../../components/CopyableError";
import { JsonReporterWarning } from "../../components/JsonReporterWarning";

// onDetected hears each runtime the server finds in a new folder, so the card's select can
// follow it; the user's own choice afterwards stands until the folder changes.
export function PathHint({ token, path, onDetected }: { token: string; path: string; onDetected: (runtime: string) => void }) {
  const [check, setCheck] = useState<PathCheck | null>(null);
  const detected = check?.ok && check.exists ? check.detected : null;
  const heard = useRef(onDetected);
  heard.current = onDetected;
  useEffect(() => {
    if (detected) heard.current(detected);
  }, [detected]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setCheck(null);
    setError(null);
    if (path.trim() === "") return;
    const ctl = new AbortController();
    const timer = setTimeout(() => {
      validatePath(token, path, ctl.signal).then(setCheck, (e) => {
        if (!(e instanceof DOMException)) setError(errorText(e));
      });
    }, 300);
    return () => {
      clearTimeout(timer);
      ctl.abort();
    };
  }, [token, path]);
  if (error) return <span className="field__hint field__hint--bad" data-testid="path-hint">{error}</span>;
  if (!check) return null;
  if (!check.ok) return <span className="field__hint field__hint--bad" data-testid="path-hint">{check.error}</span>;
  if (!check.exists)
    return (
      <span className="field__hint field__hint--bad" data-testid="path-hint">
        {check.resolved} does not exist
      </span>
    );
  return (
    <>
      <span className={`field__hint ${check.detected ? "field__hint--ok" : ""}`} data-testid="path-hint">
        {check.resolved}: {check.detected ? `${check.detected} detected` : "no test project detected"}
        {check.hasPackageJson ? " · package.json" : ""}
      </span>
      <JsonReporterWarning configs={check.configsWithoutJsonReporter ?? []} testId="path-json-warning" />
    </>
  );
}
