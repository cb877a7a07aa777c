// Pushing run results to Xray: the project key, the deployment (cloud or server) with its
// credential, the status mapping and what evidence goes along. The last push is polled.
import { getXrayConfig, saveXrayConfig, testXray, xrayStatus } from "../../api/admin";
import type { XrayConfig } from "../../api/types";
import { SecretField } from "../../components/SecretField";
import { Check, Group, Select, TextField } from "./fields";
import { ExporterSettings, type ExporterTarget } from "./ExporterSettings";
import { adminKeys } from "../../api/keys/admin";

const STATUS_MAP = { passed: "PASSED", failed: "FAILED", flaky: "PASSED", skipped: "TODO" };
const FRESH: XrayConfig = { enabled: false, projectKey: "", statusMap: STATUS_MAP, evidence: "failed-only", auth: { deployment: "cloud", clientId: "", clientSecret: "" } };

const XRAY: ExporterTarget<XrayConfig> = {
  page: "xray",
  prefix: "xray",
  title: "Xray",
  keys: { config: adminKeys.xray, status: adminKeys.xrayStatus },
  load: getXrayConfig,
  save: saveXrayConfig,
  test: testXray,
  status: xrayStatus,
  fresh: FRESH,
  fields: (d, set, update) => {
    const a = d.auth;
    return (
      <>
        <Check id="xray-enabled" label="Push results to Xray" checked={d.enabled} onChange={(v) => set({ enabled: v })} />
        <div className="grid-2">
          <TextField id="xray-project" label="Project key" value={d.projectKey} onChange={(v) => set({ projectKey: v })} />
          <TextField id="xray-plan" label="Default test plan key (optional)" value={d.defaultTestPlanKey}
            onChange={(v) => update((x) => {
              const n = { ...x };
              if (v) n.defaultTestPlanKey = v;
              else delete n.defaultTestPlanKey;
              return n;
            })} />
        </div>
        <Select id="xray-deployment" label="Deployment" value={a.deployment} options={["cloud", "server"]}
          onChange={(v) => set({ auth: v === "cloud" ? { deployment: "cloud", clientId: "", clientSecret: "" } : { deployment: "server", baseUrl: "", token: "" } })} />
        {a.deployment === "cloud" ? (
          <div className="grid-2">
            <TextField id="xray-client" label="Client id" value={a.clientId} onChange={(v) => set({ auth: { ...a, clientId: v } })} />
            <SecretField id="xray-secret" label="Client secret" value={a.clientSecret} onChange={(v) => set({ auth: { ...a, clientSecret: v } })} />
          </div>
        ) : (
          <div className="grid-2">
            <TextField id="xray-base" label="Base URL" value={a.baseUrl} onChange={(v) => set({ auth: { ...a, baseUrl: v } })} />
            <SecretField id="xray-token" label="Token" value={a.token} onChange={(v) => set({ auth: { ...a, token: v } })} />
          </div>
        )}
        <Group title="Status mapping">
          <div className="grid-2">
            {(["passed", "failed", "flaky", "skipped"] as const).map((k) => (
              <TextField key={k} id={`xray-map-${k}`} label={k} value={(d.statusMap ?? STATUS_MAP)[k]}
                onChange={(v) => set({ statusMap: { ...(d.statusMap ?? STATUS_MAP), [k]: v } })} />
            ))}
          </div>
        </Group>
        <Select id="xray-evidence" label="Evidence" value={d.evidence ?? "none"} options={[{ value: "none", label: "none" }, { value: "failed-only", label: "failed tests only" }, { value: "all", label: "all tests" }]}
          onChange={(v) => set({ evidence: v })} />
      </>
    );
  },
};

export default function Xray() {
  return <ExporterSettings target={XRAY} />;
}
