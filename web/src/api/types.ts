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

// GET /api/run/queue: one entry; running ones first.
export interface QueueEntry {
  id: string;
  workflow: string | null;
  config: string | null;
  project: string | null;
  env: string | null;
  schedule_id: string | null;
  retry_steps?: number[] | null;
  retry_attempt?: number | null;
  status: "running" | "queued" | string;
  elapsed_secs?: number | null;
}

export interface WorkflowStepInfo {
  config: string;
  project: string;
  env_vars: unknown[] | null;
}

// GET /api/workflows: the enabled workflows the caller may run.
export interface WorkflowInfo {
  id: string;
  name: string;
  enabled: boolean;
  env_vars: unknown[];
  steps: WorkflowStepInfo[];
}

export interface ProjectNames {
  names: string[] | null;
  state: "resolved" | "pending" | "unresolved";
}

export type ScheduleMode = "once" | "daily" | "hourly";

export interface Schedule {
  id: string;
  workflow: string | null;
  env: string | null;
  time: string;
  mode: ScheduleMode | string;
  enabled: boolean;
  last_run: string | null;
}

export interface ScheduleInput {
  workflow?: string;
  env?: string;
  time?: string;
  mode?: string;
  enabled?: boolean;
}

export interface DependencyStatus {
  install_label: string;
  installed: boolean;
  message: string | null;
}

// One run of the history (GET /api/runs), oldest first.
export interface RunSummary {
  id: string;
  timestamp: string;
  total: number;
  passed: number;
  failed: number;
  flaky: number;
  skipped: number;
  duration_ms: number;
  has_html_report: boolean;
  has_allure_report: boolean;
  script: string | null;
  workflow: string | null;
  workflow_name: string | null;
  retry_attempt?: number | null;
  config: string | null;
  project: string | null;
  env: string | null;
}

export interface RunWorkflow {
  workflow: string;
  workflow_name: string | null;
}

export interface RunEnvironment {
  env: string;
  runs: number;
}

export interface ActiveReport {
  id: string;
  remaining_secs: number;
}

export interface ReportTestResult {
  status: string;
  duration: number;
  errors: { message: string }[];
}

export interface ReportTest {
  expectedStatus: string;
  projectName: string;
  status: string;
  results: ReportTestResult[];
}

export interface ReportSpec {
  title: string;
  ok: boolean;
  tests: ReportTest[];
  tags?: string[];
}

export interface ReportSuite {
  title: string;
  file: string;
  specs: ReportSpec[];
  suites?: ReportSuite[] | null;
}

// GET /api/runs/{id}.
export interface SavedRun {
  id: string;
  timestamp: string;
  script: string | null;
  workflow: string | null;
  workflow_name: string | null;
  retry_attempt?: number | null;
  config: string | null;
  project: string | null;
  env: string | null;
  project_version?: string | null;
  report: {
    suites: ReportSuite[];
    stats: { startTime: string; duration: number; expected: number; unexpected: number; flaky: number; skipped: number };
  };
}

export interface StepStats {
  expected: number;
  unexpected: number;
  flaky: number;
  skipped: number;
  duration: number;
}

// GET /api/reports/{id}/steps.
export interface RunStep {
  index: number;
  project: string;
  success: boolean;
  dir: string;
  stats?: StepStats | null;
}

// GET /api/reports/{id}/steps/{index}/tests.
export interface StepTest {
  key: string;
  file: string;
  suite: string[];
  title: string;
  project: string;
  status: string;
  duration_ms: number;
  errors: string[];
  tags: string[];
}

// POST /api/reports/{id}/activate and …/deactivate.
export interface ReportActivation {
  success: boolean;
  message: string;
  url: string | null;
  remaining_secs: number | null;
}

// POST /api/admin/xray/push/{runId}.
export interface XrayPushResult {
  ok: boolean;
  message: string;
  execKey?: string | null;
  pushed?: number;
}

// POST /api/workflows/{id}/resolve: where each step's variables would come from.
export interface ResolvedVariable {
  key: string;
  kind: string;
  source: string;
  ok: boolean;
  error: string | null;
  overrides_workflow: boolean;
}

export interface WorkflowResolution {
  workflow: string;
  steps: { index: number; project: string; variables: ResolvedVariable[] }[];
}
