// The answer types of the server's routes, written once; every API file imports them from
// here. Add a type at its first use and reuse it everywhere after.

export type Mode = "setup" | "launcher" | "dashboard";

// GET /api/mode on the three kinds of server.
export interface ModeInfo {
  mode: Mode;
  commit: string;
  version: string;
  launcher_port?: number | null; // dashboard
  project_name?: string | null; // dashboard
  bun?: boolean; // setup
  bun_in_container?: boolean; // setup
}

export interface Health {
  commit: string;
  ok: boolean;
  uptime_s: number;
  version: string;
}

export type Role = "viewer" | "executor" | "admin" | "superAdmin";

export interface UserInfo {
  username: string;
  role: Role;
  approver: boolean;
  projects?: string[];
  workflows?: string[];
  auth_source: string; // "local" or "sso"
}

export interface LoginResponse {
  success: boolean;
  token?: string;
  user?: UserInfo | null;
  error?: string | null;
}

export interface AuthMethods {
  local: boolean;
  sso: boolean;
}

// {success, message} of rule-checked saves.
export interface MessageResult {
  success: boolean;
  message: string;
}

// {ok, message} of connection tests.
export interface TestResult {
  ok: boolean;
  message: string;
}

export interface Capabilities {
  allure_missing: string[];
  bun: boolean;
  bun_in_container: boolean;
  dependency_install_label: string;
  env_files_enabled: boolean;
  git: boolean;
  git_repo_beyond_project: boolean;
  java: boolean;
  max_concurrent_runs: number;
  max_concurrent_runs_requested: number;
  package_manager: string;
  package_manager_detected: string | null;
  runtime: string;
}

// Launcher: one project card.
export interface ProjectStatus {
  name: string;
  port: number;
  path: string;
  online: boolean;
  enabled: boolean;
  runtime: string;
}

export interface ProjectEditResult {
  name: string;
  port: number;
  path: string;
  enabled: boolean;
  requires_restart: boolean;
}

export interface SshKeyInfo {
  configured: boolean;
  createdAt?: string;
  keyType?: string;
  publicKey?: string;
}

export interface SshKeyResult {
  configured: boolean;
  imported: boolean;
  keyType: string;
  message: string;
  publicKey: string;
  replaced: boolean;
}

// Setup: the live path check.
export type PathCheck =
  | { ok: true; resolved: string; exists: boolean; hasPackageJson: boolean; detected: "node" | "python" | null }
  | { ok: false; error: string };

export interface SetupProject {
  name: string;
  path?: string;
  port: number | string;
  runtime?: string;
  package_manager?: "bun";
  git_url?: string;
  branch?: string;
  subdir?: string;
  username?: string;
  password?: string;
}

export interface SetupOidc {
  issuer: string;
  clientId: string;
  clientSecret: string;
  redirectUri: string;
  roleClaim?: string;
  defaultRole?: string;
}

export interface SetupRequest {
  admin: { username: string; password: string };
  projects: SetupProject[];
  storage?: "files" | "sqlite";
  auth_mode?: "local" | "sso" | "both";
  oidc?: SetupOidc;
}

export interface SetupResult {
  success: true;
  projects: { name: string; port: number }[];
}

// GET /api/run/status and the answer of POST /api/run ("status": "error" is a refusal).
export interface RunStatusResponse {
  status: string; // "idle", "queued", "running", "completed", "error", ...
  env: string;
  elapsed_secs: number;
  run_id: string | null;
  success: boolean | null;
  log: string;
  error: string | null;
  workflow_name?: string;
  at_capacity?: boolean;
}

// ---- Administration (Settings) ----

// The text a stored non-empty secret is shown as (six U+2022).
export const SECRET_MASK = "••••••";

export interface UserCreate {
  username: string;
  password: string;
  role: Role;
  projects?: string[];
  workflows?: string[];
  approver?: boolean;
}
// Absent keys stay unchanged.
export interface UserEdit {
  password?: string;
  role?: Role;
  projects?: string[];
  workflows?: string[];
  approver?: boolean;
}

export type VarKind = "plain" | "secret" | "env" | "vault";
export interface EnvVar {
  key: string;
  value: string;
  kind?: VarKind;
  secret?: boolean; // older flag, read when kind is absent
}
export interface WorkflowStep {
  config: string;
  project: string;
  grep?: string;
  env_vars?: EnvVar[] | null;
}
export interface Workflow {
  id: string;
  name: string;
  env_vars?: EnvVar[];
  steps: WorkflowStep[];
  enabled: boolean;
  auto_rerun_failed: number;
  stop_on_failure: boolean;
  webhook_token_hash?: string;
  xray_push: boolean;
  xray_test_plan_key?: string;
  xray_test_environment?: string;
  rp_push: boolean;
  notify_on?: string;
  notify_channels?: string[];
}
// The body of a workflow create or update (update: plus enabled).
export type WorkflowInput = Omit<Workflow, "id" | "webhook_token_hash" | "enabled"> & { enabled?: boolean };
export interface WorkflowDeleteResult extends MessageResult {
  deleted: boolean;
  disabled: boolean;
}
export interface WebhookToken extends MessageResult {
  token: string;
}
export interface ResolvedVariable {
  error: string | null;
  key: string;
  kind: string;
  ok: boolean;
  overrides_workflow: boolean;
  source: string;
}
export interface DryRun {
  workflow: string;
  steps: { index: number; project: string; variables: ResolvedVariable[] }[];
}

export interface LayoutTile {
  id: string;
  visible: boolean;
}
// Saved whole: every key is sent back (an absent one takes its fallback).
export interface ProjectSettings {
  pre_script: string;
  pre_script_enabled: boolean;
  pre_script_when: string;
  pre_script_clear_cache: boolean;
  env_pattern: string;
  env_files: string; // "enabled" or "disabled"
  vault_enabled: boolean;
  vault_base_path?: string | null;
  vault_cache_ttl_secs?: number | null;
  audit_secret_reads: boolean;
  retention_days: number;
  retention_mode: string;
  archive_retention_days?: number | null;
  dashboard_layout?: LayoutTile[] | null;
  testcase_id_prefix?: string | null;
  requirement_prefixes?: string[] | null;
  report_type: string;
  package_manager: string;
  report_ttl_secs?: number | null;
  runtime: string;
}

export interface EnvFile {
  name: string;
  content: string;
}

export interface SecretsConfig {
  env_files_default?: boolean;
  failure_mode: string;
  cache_ttl_secs_default: number;
  vault: {
    enabled: boolean;
    url: string;
    namespace: string;
    ca_bundle: string;
    auth: {
      method: string;
      role_id: string;
      secret_id: string;
      kubernetes_role: string;
      jwt_path: string;
      token: string;
    };
    wrapped_secret_id?: string;
  };
  exec: { enabled: boolean; command: string[]; timeout_secs: number };
}
export type SecretsTest =
  | { success: true; enterprise: boolean; sealed: boolean; version: string; warning: string | null }
  | { success: false; message: string };

export interface GitLastPull {
  at: string;
  commit: string;
  ok: boolean;
  message?: string;
}
export interface GitConfig {
  enabled: boolean;
  remote: string;
  branch: string;
  auth: { method: "https" | "ssh"; keyType?: string; publicKey?: string; privateKey?: string };
  allow_remember_credentials: boolean;
  last_pull?: GitLastPull;
}
// Git pulls and installers: one background task each.
export interface TaskStatus {
  status: "idle" | "running" | "finished" | "error";
  log: string;
  message?: string;
  kind?: string;
}

export interface XrayConfig {
  enabled: boolean;
  projectKey: string;
  defaultTestPlanKey?: string;
  statusMap?: { passed: string; failed: string; flaky: string; skipped: string };
  evidence?: string;
  auth: { deployment: "cloud"; clientId: string; clientSecret: string } | { deployment: "server"; baseUrl: string; token: string };
  last_push?: PushStatus;
}
export interface PushStatus {
  at: string;
  ok: boolean;
  pushed: number;
  message?: string;
  execKey?: string;
  launchId?: string;
}
export interface ReportPortalConfig {
  enabled: boolean;
  endpoint: string;
  project: string;
  token: string;
  launchName?: string;
  mode?: string;
  statusMap?: { passed?: string; failed?: string; flaky?: string; skipped?: string };
  last_push?: PushStatus;
}

export interface NotifyChannel {
  id: string;
  type: "slack" | "teams" | "webhook";
  label: string;
  url: string;
  enabled: boolean;
}
export interface MailChannel {
  enabled: boolean;
  host: string;
  port: number;
  secure: boolean;
  user?: string;
  password?: string;
  from: string;
  to: string[];
}
export interface LastNotify {
  at: string;
  ok: boolean;
  channel: string;
  message: string;
}
export interface NotificationsConfig {
  enabled: boolean;
  channels: NotifyChannel[];
  email?: MailChannel | null;
  last_notify?: LastNotify;
}

export interface GrafanaConfig {
  influxdb?: { enabled: boolean; url: string; org: string; bucket: string; token: string };
  prometheus?: { enabled: boolean };
  last_push?: { at: string; ok: boolean; message?: string };
}

export interface OidcConfig {
  enabled: boolean;
  issuer: string;
  clientId: string;
  clientSecret?: string;
  redirectUri: string;
  roleClaim?: string;
  roleMap?: Record<string, string>;
  defaultRole?: string;
  projectMap?: Record<string, string[]>;
  provisioning?: string;
  last_login?: { at: string; ok: boolean; subject?: string; message?: string };
}
export interface AuthConfig {
  auth_mode: "local" | "sso" | "both";
  has_local_superadmin: boolean;
  oidc: OidcConfig | null;
  session_minutes: number;
  session_minutes_max: number;
  session_minutes_min: number;
}
export interface AuthConfigInput {
  auth_mode: string;
  oidc?: Omit<OidcConfig, "last_login">;
  session_minutes: number;
}

export interface ArchiveInfo {
  bytes: number;
  files: number;
  retention_days: number | null;
}
export interface ArchiveClean extends MessageResult {
  freed_bytes: number;
  removed: number;
}
export interface Dependencies {
  install_label: string;
  installed: boolean;
  message: string | null;
}
export interface EnvironmentReport {
  playwright: { version: string | null; source: string | null };
  browsers: { title: string; install_path: string; present: boolean }[] | null;
  mirror: {
    host: string;
    artifacts: { title: string; url: string; present: boolean; http_status: number | null; error: string | null }[];
    missing: number;
    checked_at: string;
  };
  disk: {
    path: string;
    free_bytes: number | null;
    total_bytes: number | null;
    used_bytes: number | null;
    data_bytes: number | null;
    checkouts_bytes: number | null;
  };
  checked_at: string;
}
