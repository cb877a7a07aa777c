// Pushing run results to ReportPortal: endpoint, project, API token, launch name, mode and
// status mapping. The last push is polled.
import { getReportPortalConfig, reportPortalStatus, saveReportPortalConfig, testReportPortal } from "../../api/admin";
import type { ReportPortalConfig } from "../../api/types";
import { SecretField } from "../../components/SecretField";
import { SettingsForm, useSettingsForm } from "../../components/SettingsForm";
import { usePolling } from "../../components/usePolling";
import { Check, Group, Select, TextField } from "./fields";
import { PushStatusLine } from "./PushStatusLine";
import { adminKeys } from "../../api/keys/admin";

const FRESH: ReportPortalConfig = { enabled: false, endpoint: "", project: "", token: "", mode: "api" };

export default function ReportPortal() {
  const status = usePolling(adminKeys.reportPortalStatus, reportPortalStatus, { intervalMs: 30_000 });
  const form = useSettingsForm<ReportPortalConfig | null>({
    queryKey: adminKeys.reportPortal,
    load: getReportPortalConfig,
    toDraft: (c) => {
      const d = structuredClone(c ?? FRESH);
      delete d.last_push;
      return d;
    },
    save: (d) => saveReportPortalConfig(d!),
  });
  const set = (p: Partial<ReportPortalConfig>) => form.update((d) => ({ ...d!, ...p }));
  return (
    <div className="stack" data-testid="settings-reportportal">
      <SettingsForm form={form} title="ReportPortal" testId="rp-form" test={{ run: (d) => testReportPortal(d!) }}>
        {(d) => (
          <>
            <Check id="rp-enabled" label="Push results to ReportPortal" checked={d!.enabled} onChange={(v) => set({ enabled: v })} />
            <div className="grid-2">
              <TextField id="rp-endpoint" label="Endpoint" value={d!.endpoint} placeholder="https://rp.example" onChange={(v) => set({ endpoint: v })} />
              <TextField id="rp-project" label="Project" value={d!.project} onChange={(v) => set({ project: v })} />
            </div>
            <SecretField id="rp-token" label="API token" value={d!.token} onChange={(v) => set({ token: v })} />
            <div className="grid-2">
              <TextField id="rp-launch" label="Launch name (optional)" value={d!.launchName} onChange={(v) => set({ launchName: v || undefined })} />
              <Select id="rp-mode" label="Mode" value={d!.mode ?? "api"} options={[{ value: "api", label: "API (test by test)" }, { value: "junit", label: "JUnit import" }]}
                onChange={(v) => set({ mode: v })} />
            </div>
            <Group title="Status mapping (optional)">
              <div className="grid-2">
                {(["passed", "failed", "flaky", "skipped"] as const).map((k) => (
                  <TextField key={k} id={`rp-map-${k}`} label={k} value={d!.statusMap?.[k]}
                    onChange={(v) => set({ statusMap: { ...(d!.statusMap ?? {}), [k]: v || undefined } })} />
                ))}
              </div>
            </Group>
          </>
        )}
      </SettingsForm>
      <PushStatusLine status={status.data} testId="rp-status" />
    </div>
  );
}
