// Pushing run results to ReportPortal: endpoint, project, API token, launch name, mode and
// status mapping. The last push is polled.
import { getReportPortalConfig, reportPortalStatus, saveReportPortalConfig, testReportPortal } from "../../api/admin";
import type { ReportPortalConfig } from "../../api/types";
import { SecretField } from "../../components/SecretField";
import { Check, Group, Select, TextField } from "./fields";
import { ExporterSettings, type ExporterTarget } from "./ExporterSettings";
import { adminKeys } from "../../api/keys/admin";

// The server writes all four status names and reads a blank one as its default name.
const BLANK_MAP = { passed: "", failed: "", flaky: "", skipped: "" };

const REPORT_PORTAL: ExporterTarget<ReportPortalConfig> = {
  page: "reportportal",
  prefix: "rp",
  title: "ReportPortal",
  keys: { config: adminKeys.reportPortal, status: adminKeys.reportPortalStatus },
  load: getReportPortalConfig,
  save: saveReportPortalConfig,
  test: testReportPortal,
  status: reportPortalStatus,
  fresh: { enabled: false, endpoint: "", project: "", token: "", mode: "api" },
  fields: (d, set) => (
    <>
      <Check id="rp-enabled" label="Push results to ReportPortal" checked={d.enabled} onChange={(v) => set({ enabled: v })} />
      <div className="grid-2">
        <TextField id="rp-endpoint" label="Endpoint" value={d.endpoint} placeholder="https://rp.example" onChange={(v) => set({ endpoint: v })} />
        <TextField id="rp-project" label="Project" value={d.project} onChange={(v) => set({ project: v })} />
      </div>
      <SecretField id="rp-token" label="API token" value={d.token} onChange={(v) => set({ token: v })} />
      <div className="grid-2">
        <TextField id="rp-launch" label="Launch name (optional)" value={d.launchName} onChange={(v) => set({ launchName: v || undefined })} />
        <Select id="rp-mode" label="Mode" value={d.mode ?? "api"} options={[{ value: "api", label: "API (test by test)" }, { value: "junit", label: "JUnit import" }]}
          onChange={(v) => set({ mode: v })} />
      </div>
      <Group title="Status mapping (optional)">
        <div className="grid-2">
          {(["passed", "failed", "flaky", "skipped"] as const).map((k) => (
            <TextField key={k} id={`rp-map-${k}`} label={k} value={d.statusMap?.[k]}
              onChange={(v) => set({ statusMap: { ...(d.statusMap ?? BLANK_MAP), [k]: v } })} />
          ))}
        </div>
      </Group>
    </>
  ),
};

export default function ReportPortal() {
  return <ExporterSettings target={REPORT_PORTAL} />;
}
