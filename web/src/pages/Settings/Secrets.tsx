// Where run variables of kind "secret", "env" and "vault" come from: the Vault
// connection and an exec provider. The Vault secret id and token keep their stored value
// only when sent as exactly the mask; an empty one removes it ("Clear").
import { getSecretsConfig, saveSecretsConfig, testSecrets } from "../../api/admin";
import type { SecretsConfig } from "../../api/types";
import { SecretField } from "../../components/SecretField";
import { SettingsForm, useSettingsForm } from "../../components/SettingsForm";
import { Check, Group, Select, TextArea, TextField } from "./fields";
import { adminKeys } from "../../api/keys/admin";

export default function Secrets() {
  const form = useSettingsForm<SecretsConfig>({ queryKey: adminKeys.secrets, load: getSecretsConfig, save: saveSecretsConfig });
  const vault = (p: Partial<SecretsConfig["vault"]>) => form.update((d) => ({ ...d, vault: { ...d.vault, ...p } }));
  const auth = (p: Partial<SecretsConfig["vault"]["auth"]>) => form.update((d) => ({ ...d, vault: { ...d.vault, auth: { ...d.vault.auth, ...p } } }));
  const exec = (p: Partial<SecretsConfig["exec"]>) => form.update((d) => ({ ...d, exec: { ...d.exec, ...p } }));
  return (
    <SettingsForm form={form} title="Secrets" testId="secrets-form"
      test={{
        label: "Test",
        run: async (d) => {
          const r = await testSecrets(d);
          if (!r.success) return { ok: false, message: r.message };
          const facts = [`Vault ${r.version}`, r.sealed ? "sealed" : "unsealed", r.enterprise ? "enterprise" : "community"];
          return { ok: true, message: facts.join(" · ") + (r.warning ? `\n${r.warning}` : "") };
        },
      }}>
      {(d) => (
        <>
          <div className="grid-2">
            <Select id="sec-failure" label="When a secret cannot be read" value={d.failure_mode}
              options={[{ value: "fail", label: "fail the run" }, { value: "cache", label: "use the last cached value" }, { value: "fallback", label: "fall back to the env files" }]} onChange={(v) => form.set({ failure_mode: v })} />
            <TextField id="sec-ttl" label="Cache TTL (s)" type="number" value={d.cache_ttl_secs_default} onChange={(v) => form.set({ cache_ttl_secs_default: Number(v) })} />
          </div>
          <Group title="Vault">
            <Check id="sec-vault-on" label="Use a Vault" checked={d.vault.enabled} onChange={(v) => vault({ enabled: v })} />
            <div className="grid-2">
              <TextField id="sec-vault-url" label="URL" value={d.vault.url} placeholder="https://vault.example:8200" onChange={(v) => vault({ url: v })} />
              <TextField id="sec-vault-ns" label="Namespace" value={d.vault.namespace} onChange={(v) => vault({ namespace: v })} />
            </div>
            <TextField id="sec-vault-ca" label="CA bundle (path on the server)" value={d.vault.ca_bundle} onChange={(v) => vault({ ca_bundle: v })} />
            <Select id="sec-vault-method" label="Sign-in method" value={d.vault.auth.method} options={["approle", "token", "kubernetes"]} onChange={(v) => auth({ method: v })} />
            {d.vault.auth.method === "approle" && (
              <div className="grid-2">
                <TextField id="sec-role-id" label="Role id" value={d.vault.auth.role_id} onChange={(v) => auth({ role_id: v })} />
                <SecretField id="sec-secret-id" label="Secret id" value={d.vault.auth.secret_id} clearable onChange={(v) => auth({ secret_id: v })} />
                <TextField id="sec-wrapped" label="Wrapped secret id (one-shot, optional)" value={d.vault.wrapped_secret_id ?? ""}
                  onChange={(v) => vault({ wrapped_secret_id: v || undefined })} />
              </div>
            )}
            {d.vault.auth.method === "token" && (
              <SecretField id="sec-token" label="Token" value={d.vault.auth.token} clearable onChange={(v) => auth({ token: v })} />
            )}
            {d.vault.auth.method === "kubernetes" && (
              <div className="grid-2">
                <TextField id="sec-k8s-role" label="Kubernetes role" value={d.vault.auth.kubernetes_role} onChange={(v) => auth({ kubernetes_role: v })} />
                <TextField id="sec-jwt" label="Service-account token path" value={d.vault.auth.jwt_path} onChange={(v) => auth({ jwt_path: v })} />
              </div>
            )}
          </Group>
          <Group title="Exec provider">
            <Check id="sec-exec-on" label="Ask a program for secrets" checked={d.exec.enabled} onChange={(v) => exec({ enabled: v })} />
            <TextArea id="sec-exec-cmd" label="Command (one word a line)" value={d.exec.command.join("\n")}
              onChange={(v) => exec({ command: v.split("\n") })} />
            <TextField id="sec-exec-timeout" label="Timeout (s)" type="number" value={d.exec.timeout_secs} onChange={(v) => exec({ timeout_secs: Number(v) })} />
          </Group>
        </>
      )}
    </SettingsForm>
  );
}
