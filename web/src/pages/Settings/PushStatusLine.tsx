// The outcome of the last push to an integration, as the server recorded it.
import type { PushStatus } from "../../api/types";
import { when } from "./fields";

export function PushStatusLine({ status, testId }: { status: PushStatus | null | undefined; testId: string }) {
  if (!status) return <p className="muted" data-testid={testId}>Nothing has been pushed yet.</p>;
  return (
    <p className={status.ok ? "notice notice--ok" : "notice notice--error"} data-testid={testId}>
      Last push {status.ok ? "✓" : "✗"} at <time dateTime={status.at} title={status.at}>{when(status.at)}</time>: {status.pushed} test(s)
      {status.execKey ? ` to ${status.execKey}` : ""}{status.launchId ? ` (launch ${status.launchId})` : ""}{status.message ? ` — ${status.message}` : ""}
    </p>
  );
}
