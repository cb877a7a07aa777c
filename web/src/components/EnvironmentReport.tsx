// What the server found about its test tooling: the Playwright version, the browsers it
// has, the download mirror and the disk. The first report of a fresh build can take a
// minute (a Playwright dry run and mirror probes); "Refresh" asks for a new one.
import "./admin.css";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { environment } from "../api/admin";
import type { EnvironmentReport as Report } from "../api/types";
import { CopyableError, errorText } from "./CopyableError";
import { Spinner } from "./Spinner";
import { adminKeys } from "../api/keys/admin";

export function formatBytes(n: number | null | undefined): string {
  if (n == null) return "unknown";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(u === 0 ? 0 : 1)} ${units[u]}`;
}

function Disk({ disk }: { disk: Report["disk"] }) {
  const known = disk.total_bytes != null && disk.free_bytes != null && disk.total_bytes > 0;
  const used = known ? 1 - disk.free_bytes! / disk.total_bytes! : 0;
  return (
    <div data-testid="env-disk">
      <p>
        Disk at <span className="mono break-anywhere">{disk.path}</span>: {formatBytes(disk.free_bytes)} free of {formatBytes(disk.total_bytes)}
      </p>
      {known && (
        <div className="meter" role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(used * 100)} aria-label="Disk used">
          <span className="meter__bar" style={{ width: `${Math.round(used * 100)}%` }} />
        </div>
      )}
      <p className="muted">Run history {formatBytes(disk.data_bytes)} · checkouts {formatBytes(disk.checkouts_bytes)}</p>
    </div>
  );
}

export function EnvironmentReport() {
  const client = useQueryClient();
  const env = useQuery({ queryKey: adminKeys.environment, queryFn: () => environment(false), staleTime: 300_000, retry: false });
  const refresh = useQuery({ queryKey: adminKeys.environmentRefresh, queryFn: () => environment(true), enabled: false, retry: false });
  const busy = env.isFetching || refresh.isFetching;
  const data = refresh.dataUpdatedAt > env.dataUpdatedAt ? refresh.data : env.data;
  const error = refresh.error ?? env.error;
  const doRefresh = async () => {
    const r = await refresh.refetch();
    if (r.data) client.setQueryData(adminKeys.environment, r.data);
  };
  return (
    <div className="card" data-testid="environment">
      <div className="row row--between">
        <h2>Environment</h2>
        <button type="button" className="btn btn--small" onClick={() => void doRefresh()} disabled={busy} data-testid="environment-refresh">
          {busy ? "Checking…" : "Refresh"}
        </button>
      </div>
      {busy && !data && <Spinner label="Checking Playwright and mirror… this can take up to a minute" />}
      {error && <CopyableError message={errorText(error)} retry={() => void env.refetch()} />}
      {data && (
        <>
          <p data-testid="environment-checked">Checked at <time dateTime={data.checked_at} title={data.checked_at} data-testid="environment-checked-at">{new Date(data.checked_at).toLocaleString()}</time>
            {busy && <> · <Spinner label="checking again…" /></>}</p>
          <p>Playwright: <strong data-testid="environment-playwright">{data.playwright.version ?? "not found"}</strong>{data.playwright.source ? ` (${data.playwright.source})` : ""}</p>
          <h3>Browsers</h3>
          {data.browsers === null ? <p className="notice notice--warn">Playwright dry run failed: the browsers could not be listed.</p> : data.browsers.length === 0 ? (
            <p className="muted">No browsers are needed or listed.</p>
          ) : (
            <ul className="result-list">
              {data.browsers.map((b) => (
                <li key={b.title} className="env-browser" data-testid="env-browser"><span className="result-list__name break-anywhere">{b.present ? "✓" : "✗"} {b.title}</span> <span className="muted mono break-anywhere">{b.install_path}</span></li>
              ))}
            </ul>
          )}
          <h3>Download mirror {data.mirror.host && <span className="mono muted break-anywhere">{data.mirror.host}</span>}</h3>
          {data.mirror.artifacts.length === 0 ? <p className="muted">Nothing to download.</p> : (
            <table className="table">
              <thead><tr><th scope="col">Artifact</th><th scope="col">Present</th><th scope="col">HTTP</th></tr></thead>
              <tbody>
                {data.mirror.artifacts.map((a) => (
                  <tr key={a.url}><td title={a.url}>{a.title}</td><td>{a.present ? "✓ yes" : "✗ no"}</td><td>{a.http_status ?? a.error ?? "—"}</td></tr>
                ))}
              </tbody>
            </table>
          )}
          <Disk disk={data.disk} />
        </>
      )}
    </div>
  );
}
