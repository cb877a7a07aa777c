// How people sign in (super-admin only): local accounts, SSO through OIDC, or both; the
// OIDC client, its role and project maps; and the session length. The client secret is
// kept when left as the mask or blank.
import { getAuthConfig, saveAuthConfig, testOidc } from "../../api/admin";
import type { AuthConfig, OidcConfig } from "../../api/types";
import { SecretField } from "../../components/SecretField";
import { SettingsForm, useSettingsForm } from "../../components/SettingsForm";
import { Check, Group, Select, TextField, when } from "./fields";
import { adminKeys } from "../../api/keys/admin";

type Oidc = Omit<OidcConfig, "last_login">;
const FRESH_OIDC: Oidc = { enabled: false, issuer: "", clientId: "", clientSecret: "", redirectUri: `${window.location.origin}/api/auth/oidc/callback`, roleClaim: "", defaultRole: "viewer", roleMap: {}, projectMap: {} };

function Pairs({ id, label, value, onChange, keyLabel, valueLabel }: {
  id: string; label: string; value: [string, string][]; onChange: (v: [string, string][]) => void; keyLabel: string; valueLabel: string;
}) {
  const at = (i: number, k: 0 | 1, v: string) => onChange(value.map((p, j) => (j === i ? (k === 0 ? [v, p[1]] : [p[0], v]) : p)));
  return (
    <fieldset className="plain-fieldset" data-testid={id}>
      <legend className="field__label">{label}</legend>
      {value.map((p, i) => (
        <div key={i} className="row">
          <input aria-label={keyLabel} placeholder={keyLabel} value={p[0]} onChange={(e) => at(i, 0, e.target.value)} />
          <span aria-hidden="true">→</span>
          <input aria-label={valueLabel} placeholder={valueLabel} value={p[1]} onChange={(e) => at(i, 1, e.target.value)} />
          <button type="button" className="btn btn--small btn--ghost" onClick={() => onChange(value.filter((_, j) => j !== i))}>Remove</button>
        </div>
      ))}
      <button type="button" className="btn btn--small" onClick={() => onChange([...value, ["", ""]])}>Add</button>
    </fieldset>
  );
}

export default function SignIn() {
  const form = useSettingsForm<AuthConfig>({
    queryKey: adminKeys.authConfig,
    load: getAuthConfig,
    save: (d) => saveAuthConfig({
      auth_mode: d.auth_mode,
      session_minutes: d.session_minutes,
      ...(d.oidc ? { oidc: stripLogin(d.oidc) } : {}),
    }),
  });
  const oidc = (p: Partial<Oidc>) => form.update((d) => ({ ...d, oidc: { ...(d.oidc ?? FRESH_OIDC), ...p } }));
  const last = form.loaded?.oidc?.last_login;
  return (
    <div className="stack" data-testid="settings-signin">
      {form.loaded && !form.loaded.has_local_superadmin && (
        <p className="notice notice--warn" data-testid="break-glass-warning">
          No local superAdmin account exists: if the identity provider fails, nobody can sign in to fix it. Keep one local superAdmin.
        </p>
      )}
      <SettingsForm form={form} title="Sign-in" testId="signin-form"
        test={{ label: "Test OIDC", run: (d) => testOidc(stripLogin(d.oidc ?? FRESH_OIDC)) }}>
        {(d) => {
          const o = d.oidc ?? FRESH_OIDC;
          return (
            <>
              <div className="grid-2">
                <Select id="signin-mode" label="Sign-in methods" value={d.auth_mode}
                  options={[{ value: "local", label: "local accounts only" }, { value: "sso", label: "SSO only" }, { value: "both", label: "local and SSO" }]}
                  onChange={(v) => form.set({ auth_mode: v as AuthConfig["auth_mode"] })} />
                <TextField id="signin-minutes" label={`Session length (${d.session_minutes_min}–${d.session_minutes_max} minutes)`} type="number"
                  value={d.session_minutes} onChange={(v) => form.set({ session_minutes: Number(v) })} />
              </div>
              <Group title="OIDC">
                <Check id="oidc-enabled" label="Enable OIDC" checked={o.enabled} onChange={(v) => oidc({ enabled: v })} />
                <div className="grid-2">
                  <TextField id="oidc-issuer" label="Issuer" value={o.issuer} placeholder="https://id.example/realms/team" onChange={(v) => oidc({ issuer: v })} />
                  <TextField id="oidc-client" label="Client id" value={o.clientId} onChange={(v) => oidc({ clientId: v })} />
                  <SecretField key={d.oidc ? "stored" : "new"} id="oidc-secret" label="Client secret" value={o.clientSecret ?? ""} onChange={(v) => oidc({ clientSecret: v })} />
                  <TextField id="oidc-redirect" label="Redirect URI (a dashboard's callback)" value={o.redirectUri} onChange={(v) => oidc({ redirectUri: v })} />
                  <TextField id="oidc-claim" label="Role claim" value={o.roleClaim} placeholder="groups" onChange={(v) => oidc({ roleClaim: v || undefined })} />
                  <Select id="oidc-default-role" label="Default role" value={o.defaultRole ?? "viewer"} options={["viewer", "executor", "admin"]} onChange={(v) => oidc({ defaultRole: v })} />
                </div>
                <Pairs id="oidc-role-map" label="Role map (claim value → role)" keyLabel="Claim value" valueLabel="Role"
                  value={Object.entries(o.roleMap ?? {})} onChange={(v) => oidc({ roleMap: Object.fromEntries(v) })} />
                <Pairs id="oidc-project-map" label="Project map (claim value → project)" keyLabel="Claim value" valueLabel="Project"
                  value={Object.entries(o.projectMap ?? {})} onChange={(v) => oidc({ projectMap: Object.fromEntries(v) })} />
                <Select id="oidc-provisioning" label="Provisioning" value={o.provisioning ?? "additive"}
                  options={[{ value: "additive", label: "additive: the maps add roles and projects" }, { value: "authoritative", label: "authoritative: the maps decide at each sign-in" }]}
                  onChange={(v) => oidc({ provisioning: v })} />
                {last && (
                  <p className={last.ok ? "field__hint field__hint--ok" : "field__hint field__hint--bad"} data-testid="oidc-last-login">
                    Last SSO sign-in {last.ok ? "✓" : "✗"} at {when(last.at)}{last.subject ? ` (${last.subject})` : ""}{last.message ? ` — ${last.message}` : ""}
                  </p>
                )}
              </Group>
            </>
          );
        }}
      </SettingsForm>
    </div>
  );
}

function stripLogin(o: OidcConfig | Oidc): Oidc {
  const { last_login: _unused, ...rest } = o as OidcConfig;
  void _unused;
  return rest;
}
