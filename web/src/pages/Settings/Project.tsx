// The project's own settings, loaded and saved whole. The runtime is shown, never changed
// here; the tile layout is kept as loaded (the Dashboard edits it).
import { getProjectSettings, saveProjectSettings } from "../../api/admin";
import type { ProjectSettings } from "../../api/types";
import { FieldError, SettingsForm, useSettingsForm } from "../../components/SettingsForm";
import { useShell } from "../../layouts/shell";
import { Check, Group, ListField, numberOrNone, Select, TextField } from "./fields";
import { adminKeys } from "../../api/keys/admin";

const NO_PREFIXES: string[] = [];

export default function Project() {
  const { capabilities } = useShell();
  const form = useSettingsForm<ProjectSettings>({
    queryKey: adminKeys.projectSettings,
    load: getProjectSettings,
    save: saveProjectSettings,
    // The save's only rule refusal is the pre-script check (5xx answers are banners).
    fieldOf: () => "pre_script",
  });
  const { set } = form;
  return (
    <div className="stack" data-testid="settings-project">
    <SettingsForm form={form} title="Project settings" testId="project-form"
      description="Every field is saved together; what is shown is what the server holds.">
      {(d) => (
        <>
          <Group title="Pre-script">
            <Check id="ps-enabled" label="Run a pre-script" checked={d.pre_script_enabled} onChange={(v) => set({ pre_script_enabled: v })} />
            <TextField id="ps-command" label="Command (npx <bin> or npm run <script>; python -m <module> for Python)" value={d.pre_script}
              onChange={(v) => set({ pre_script: v })}>
              <FieldError message={form.fieldError("pre_script")} testId="ps-error" />
            </TextField>
            <div className="grid-2">
              <Select id="ps-when" label="When" value={d.pre_script_when} options={[{ value: "run", label: "before each run" }, { value: "pull", label: "after a git pull" }]}
                onChange={(v) => set({ pre_script_when: v })} />
              <Check id="ps-clear" label="Clear the cache before it runs" checked={d.pre_script_clear_cache} onChange={(v) => set({ pre_script_clear_cache: v })} />
            </div>
          </Group>
          <Group title="Env files and Vault">
            <Check id="ps-envfiles" label="Env files on" checked={d.env_files === "enabled"} onChange={(v) => set({ env_files: v ? "enabled" : "disabled" })} />
            <TextField id="ps-env-pattern" label="Env file name prefix" value={d.env_pattern} onChange={(v) => set({ env_pattern: v })} />
            <Check id="ps-vault" label="Vault references on" checked={d.vault_enabled} onChange={(v) => set({ vault_enabled: v })} />
            <div className="grid-2">
              <TextField id="ps-vault-path" label="Vault base path" value={d.vault_base_path} onChange={(v) => set({ vault_base_path: v || undefined })} />
              <TextField id="ps-vault-ttl" label="Vault cache TTL (s)" type="number" value={d.vault_cache_ttl_secs} onChange={(v) => set({ vault_cache_ttl_secs: numberOrNone(v) })} />
            </div>
            <Check id="ps-audit" label="Audit secret reads" checked={d.audit_secret_reads} onChange={(v) => set({ audit_secret_reads: v })} />
          </Group>
          <Group title="Retention">
            <div className="grid-2">
              <TextField id="ps-retention" label="Keep runs (days)" type="number" value={d.retention_days} onChange={(v) => set({ retention_days: Number(v) })} />
              <Select id="ps-retention-mode" label="Then" value={d.retention_mode} options={[{ value: "delete", label: "delete" }, { value: "archive", label: "archive" }]}
                onChange={(v) => set({ retention_mode: v })} />
            </div>
            <TextField id="ps-archive" label="Archive retention (days; blank keeps archives)" type="number" value={d.archive_retention_days}
              onChange={(v) => set({ archive_retention_days: numberOrNone(v) })} />
          </Group>
          <Group title="Requirements and test cases">
            <ListField id="ps-req" label="Requirement tag prefixes (comma separated)" value={d.requirement_prefixes ?? NO_PREFIXES}
              onChange={(v) => set({ requirement_prefixes: v })} />
            <TextField id="ps-tc" label="Test-case id prefix" value={d.testcase_id_prefix} onChange={(v) => set({ testcase_id_prefix: v || undefined })} />
          </Group>
          <Group title="Reports and tools">
            <div className="grid-2">
              <Select id="ps-report" label="Report type" value={d.report_type} options={[{ value: "playwright", label: "Playwright HTML" }, { value: "allure", label: "Allure" }]} onChange={(v) => set({ report_type: v })}
                hint={capabilities?.allure_missing.length ? `Allure needs: ${capabilities.allure_missing.join(", ")}` : undefined} />
              <TextField id="ps-ttl" label="Report stays open (60–3600 s)" type="number" value={d.report_ttl_secs} onChange={(v) => set({ report_ttl_secs: numberOrNone(v) })} />
            </div>
            <div className="grid-2">
              <Select id="ps-pm" label="Package manager" value={d.package_manager} options={["npm", "bun"]} onChange={(v) => set({ package_manager: v })}
                hint={[
                  capabilities?.package_manager_detected ? `Detected: ${capabilities.package_manager_detected}` : null,
                  capabilities && !capabilities.bun ? "bun is not installed on the server" : null,
                  capabilities?.bun_in_container ? "bun runs in the container" : null,
                ].filter(Boolean).join(" · ") || undefined} />
              <label className="field">
                <span className="field__label">Runtime</span>
                <input readOnly value={d.runtime} data-testid="ps-runtime" />
                <span className="field__hint">Set when the project was created.</span>
              </label>
            </div>
            <p className="muted">Dashboard tiles: {d.dashboard_layout?.length ? `${d.dashboard_layout.filter((t) => t.visible).length} shown` : "default layout"} (edited on the Dashboard).</p>
          </Group>
        </>
      )}
    </SettingsForm>
    </div>
  );
}
