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
  | {
      ok: true;
      resolved: string;
      exists: boolean;
      hasPackageJson: boolean;
      detected: "node" | "python" | null;
      configsWithoutJsonReporter: string[];
    }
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
  // Whether a Node project's Playwright config names the json reporter.
  jsonReporter?: boolean;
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

// ---- History and analytics (run lists, comparisons, catalog, requirements) ----

// GET /api/runs: one row per stored run, oldest first.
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

// A test of one run as comparisons list it. Status is the report's word: "expected",
// "unexpected", "flaky" or "skipped".
export interface TestRow {
  key: string;
  file: string;
  title: string;
  titlePath: string;
  tags: string[];
  project: string;
  status: string;
  durationMs: number;
  errorMessage?: string;
}

export interface StatusTotals {
  failed: number;
  flaky: number;
  passed: number;
  skipped: number;
}

export interface RunDiff {
  a: { id: string; timestamp: string };
  b: { id: string; timestamp: string };
  added: TestRow[];
  newlyFailed: TestRow[];
  newlyFlaky: TestRow[];
  newlyPassed: TestRow[];
  removed: TestRow[];
  stillFailing: TestRow[];
  totals: { a: StatusTotals; b: StatusTotals };
}

export interface Baseline {
  baseline: RunSummary | null;
  current: RunSummary | null;
  diff: RunDiff | null;
  message?: string;
}

export interface StabilityPoint {
  date: string;
  runs: number;
  passedRuns: number;
  failedRuns: number;
  passRate: number;
  testPassRate: number;
}

export interface Stability {
  points: StabilityPoint[];
  summary: {
    days: number;
    totalRuns: number;
    passedRuns: number;
    failedRuns: number;
    runPassRate: number;
    testPassRate: number;
  };
}

export interface TestStat {
  avgDurationMs: number;
  failed: number;
  file: string;
  flakeRate: number;
  flaky: number;
  key: string;
  lastRunId: string;
  lastStatus: string;
  passRate: number | null;
  passed: number;
  project: string;
  skipped: number;
  title: string;
  totalRuns: number;
}

export interface TestStats {
  summary: { days: number; minRuns: number; totalTests: number; workflow: string | null };
  tests: TestStat[];
}

export interface ErrorGroup {
  count: number;
  pattern: string;
  tests: { file: string; key: string; lastRunId: string; occurrences: number; project: string; title: string }[];
}

export interface ErrorGroups {
  groups: ErrorGroup[];
  summary: { days: number; totalGroups: number; workflow: string | null };
}

export interface LastFailure {
  key: string;
  file: string;
  title: string;
  project: string;
  streak: number;
  fresh: boolean;
}

export interface LastFailures {
  run_id: string;
  total_failing: number;
  failures: LastFailure[];
}

export interface RunWorkflow {
  workflow: string; // "" = runs without a workflow
  workflow_name: string | null;
}

export interface RunEnvironment {
  env: string; // "" = the default env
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

export interface CatalogTest {
  failed: number;
  file: string;
  firstSeen: string;
  flaky: number;
  lastRunId: string;
  lastSeen: string;
  lastStatus: string;
  passRate: number | null;
  passed: number;
  project: string;
  runs: number;
  skipped: number;
  tags: string[];
  testKey: string;
  titlePath: string;
  workflows: string[];
}

export interface Catalog {
  days: number;
  tests: CatalogTest[];
}

export interface TestHistoryEntry {
  durationMs: number;
  runId: string;
  status: string;
  timestamp: string;
}

export interface TestHistory {
  history: TestHistoryEntry[]; // newest first
  key: string;
  latestError: string | null;
}

export type RequirementStatus = "met" | "not_met" | "not_verified";

export interface RequirementTest {
  file: string;
  knownLastSeen: string;
  lastRunId: string | null;
  lastSeen: string | null;
  lastStatus: string | null;
  project: string;
  testKey: string;
  titlePath: string;
}

export interface Requirement {
  flaky: boolean;
  id: string;
  status: RequirementStatus;
  tests: RequirementTest[];
}

export interface Requirements {
  days: number;
  prefixes: string[];
  requirements: Requirement[];
}

export interface DashboardTile {
  id: string;
  visible: boolean;
}

// GET /api/admin/project-settings; the save sends the whole object back.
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
  dashboard_layout?: DashboardTile[] | null;
  testcase_id_prefix?: string | null;
  requirement_prefixes?: string[] | null;
  report_type: string;
  package_manager: string;
  report_ttl_secs?: number | null;
  runtime: string;
}

// ---- Releases and the audit trail ----

export type ReleaseStatus = "draft" | "signed" | "rejected";

export interface Release {
  id: string;
  name: string;
  env: string;
  status: ReleaseStatus;
  createdBy: string;
  createdAt: string;
  signedBy: string | null;
  signedAt: string | null;
  meaning: string | null;
  comment: string | null;
  packSha256: string | null;
  runIds: string[];
}

export interface ReleaseCounts {
  failed: number;
  flaky: number;
  passed: number;
  skipped: number;
  unknown: number;
}

export interface ReleaseSummary {
  auditHead: { hash: string; seq: number } | null;
  format: number;
  generatedAt: string;
  missingRunIds: string[];
  release: Release;
  requirements: Requirement[];
  runs: {
    counts: ReleaseCounts;
    env: string | null;
    id: string;
    projectVersion: string | null;
    timestamp: string;
    workflow: string | null;
    workflowName: string | null;
  }[];
  tests: { durationMs: number; file: string; project: string; runId: string; status: string; testKey: string; titlePath: string }[];
  totals: ReleaseCounts;
  versions: { browsers: unknown; ombrix: string | null; playwright: string | null };
}

export interface AuditEvent {
  seq: number;
  ts: string;
  user: string;
  action: string;
  target: string;
  detailsJson: string;
  prevHash: string;
  hash: string;
}

export interface ReleaseDetail {
  release: Release;
  summary: ReleaseSummary | null;
  audit: AuditEvent[];
}

export interface NewRelease {
  name: string;
  env: string;
  workflowIds?: string[];
  runIds?: string[];
}

export interface ReleaseVerification {
  ok: boolean;
  checks: { name: string; ok: boolean; detail: string }[];
}

export interface AuditVerification {
  ok: boolean;
  events: number;
  brokenAtSeq: number | null;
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
