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
