// Metrics for the whole instance: the Prometheus page at /metrics and pushes to InfluxDB.
import { getGrafana, saveGrafana, testGrafana } from "../../api/admin";
import type { GrafanaConfig } from "../../api/types";
import { SecretField } from "../../components/SecretField";
import { SettingsForm, useSettingsForm } from "../../components/SettingsForm";
import { Check, Group, TextField, when } from "./fields";
import { adminKeys } from "../../api/keys/admin";

const FRESH_INFLUX = { enabled: true, url: "", org: "", bucket: "", token: "" };

export default function Metrics() {
  const form = useSettingsForm<GrafanaConfig | null>({
    queryKey: adminKeys.grafana,
    load: getGrafana,
    toDraft: (c) => {
      const d: GrafanaConfig = structuredClone(c ?? {});
      delete d.last_push;
      if (!d.prometheus) d.prometheus = { enabled: false };
      return d;
    },
    save: (d) => saveGrafana(d!),
  });
  const url = `${window.location.origin}/metrics`;
  const last = form.loaded?.last_push;
  return (
    <div className="stack" data-testid="settings-metrics">
      <p className="notice notice--warn">These settings apply to every project of this server.</p>
      <SettingsForm form={form} title="Metrics" testId="metrics-form" test={{ label: "Test InfluxDB", run: (d) => testGrafana(d!) }}>
        {(d) => (
          <>
            <Group title="Prometheus">
              <Check id="prom-enabled" label="Serve metrics for Prometheus" checked={d!.prometheus?.enabled ?? false}
                onChange={(v) => form.update((x) => ({ ...x!, prometheus: { enabled: v } }))} />
              <p>Scrape URL: <a href={url} className="mono" data-testid="prom-url" target="_blank" rel="noreferrer">{url}</a></p>
            </Group>
            <Group title="InfluxDB">
              <Check id="influx-on" label="Push run results to InfluxDB" checked={!!d!.influxdb}
                onChange={(v) => form.update((x) => {
                  const n = { ...x! };
                  if (v) n.influxdb = form.loaded?.influxdb ?? { ...FRESH_INFLUX };
                  else delete n.influxdb;
                  return n;
                })} />
              {d!.influxdb && (
                <div className="grid-2">
                  <TextField id="influx-url" label="URL" value={d!.influxdb.url} onChange={(v) => form.update((x) => ({ ...x!, influxdb: { ...x!.influxdb!, url: v } }))} />
                  <TextField id="influx-org" label="Organisation" value={d!.influxdb.org} onChange={(v) => form.update((x) => ({ ...x!, influxdb: { ...x!.influxdb!, org: v } }))} />
                  <TextField id="influx-bucket" label="Bucket" value={d!.influxdb.bucket} onChange={(v) => form.update((x) => ({ ...x!, influxdb: { ...x!.influxdb!, bucket: v } }))} />
                  <SecretField id="influx-token" label="Token" value={d!.influxdb.token} onChange={(v) => form.update((x) => ({ ...x!, influxdb: { ...x!.influxdb!, token: v } }))} />
                  <Check id="influx-enabled" label="Enabled" checked={d!.influxdb.enabled} onChange={(v) => form.update((x) => ({ ...x!, influxdb: { ...x!.influxdb!, enabled: v } }))} />
                </div>
              )}
              {last && <p className={last.ok ? "field__hint field__hint--ok" : "field__hint field__hint--bad"}>Last push {last.ok ? "✓" : "✗"} at {when(last.at)}{last.message ? ` — ${last.message}` : ""}</p>}
            </Group>
          </>
        )}
      </SettingsForm>
    </div>
  );
}
