// Written by tools/tsgen from the field tables of the server's records: do not edit.
// After a table changes, `cmake --build build --target api_types` writes it again.
import type { GitAuth, XrayAuth } from "./handwritten";

export interface Health {
  commit: string;
  ok: boolean;
  uptime_s: number;
  version: string;
}

export interface UserInfoRecord {
  username: string;
  role: string;
  approver: boolean;
  projects?: string[];
  workflows?: string[];
  auth_source: string;
}

export interface MessageResult {
  success: boolean;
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

export interface ProjectCreate {
  name: string;
  path: string;
  port?: number | null;
  runtime?: string | null;
}

export interface ProjectClone {
  git_url: string;
  name?: string | null;
  branch?: string | null;
  subdir?: string | null;
  port?: number | null;
  runtime?: string | null;
  username?: string | null;
  password?: string | null;
}

export interface ProjectEdit {
  name?: string | null;
  path?: string | null;
  port?: number | null;
  enabled?: boolean | null;
}

export interface RunStatusResponse {
  status: string;
  env: string | null;
  elapsed_secs: number | null;
  run_id: string | null;
  success: boolean | null;
  log: string | null;
  error: string | null;
  workflow_name?: string | null;
  at_capacity?: boolean;
}

export interface QueueEntry {
  id: string;
  workflow: string | null;
  config: string | null;
  project: string | null;
  env: string | null;
  schedule_id: string | null;
  retry_steps?: WorkflowStep[];
  retry_attempt?: number;
  status?: string;
  elapsed_secs?: number;
}

export interface Schedule {
  id: string;
  workflow: string | null;
  env: string | null;
  time: string;
  mode: string;
  enabled: boolean;
  last_run: string | null;
}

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
  retry_attempt?: number;
  config: string | null;
  project: string | null;
  env: string | null;
}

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
  passed: number;
  failed: number;
  flaky: number;
  skipped: number;
}

export interface RunRef {
  id: string;
  timestamp: string;
}

export interface DiffTotals {
  a: StatusTotals;
  b: StatusTotals;
}

export interface RunDiff {
  a: RunRef;
  b: RunRef;
  newlyFailed: TestRow[];
  newlyPassed: TestRow[];
  stillFailing: TestRow[];
  newlyFlaky: TestRow[];
  added: TestRow[];
  removed: TestRow[];
  totals: DiffTotals;
}

export interface StabilityPoint {
  date: string;
  runs: number;
  passedRuns: number;
  failedRuns: number;
  passRate: number;
  testPassRate: number;
}

export interface StabilitySummary {
  days: number;
  totalRuns: number;
  passedRuns: number;
  failedRuns: number;
  runPassRate: number;
  testPassRate: number;
}

export interface Stability {
  points: StabilityPoint[];
  summary: StabilitySummary;
}

export interface TestStat {
  key: string;
  file: string;
  title: string;
  project: string;
  totalRuns: number;
  passed: number;
  failed: number;
  flaky: number;
  skipped: number;
  passRate: number | null;
  flakeRate: number;
  lastStatus: string;
  lastRunId: string;
  avgDurationMs: number;
}

export interface ErrorGroupTest {
  key: string;
  title: string;
  file: string;
  project: string;
  lastRunId: string;
  occurrences: number;
}

export interface ErrorGroup {
  pattern: string;
  count: number;
  tests: ErrorGroupTest[];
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
  workflow: string;
  workflow_name: string;
}

export interface RunEnvironment {
  env: string;
  runs: number;
}

export interface ActiveReport {
  id: string;
  remaining_secs: number;
}

export interface ReportTestError {
  message: string | null;
}

export interface ReportAttachment {
  name: string;
  contentType: string;
  path?: string;
  body?: string;
}

export interface ReportTestResult {
  status: string;
  duration: number;
  errors: ReportTestError[];
  attachments?: ReportAttachment[];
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
  file: string | null;
  specs: ReportSpec[];
  suites: ReportSuite[] | null;
}

export interface ReportStats {
  startTime: string;
  duration: number;
  expected: number;
  unexpected: number;
  flaky: number;
  skipped: number;
}

export interface Report {
  suites: ReportSuite[];
  stats: ReportStats;
}

export interface SavedRun {
  id: string;
  timestamp: string;
  script: string | null;
  workflow: string | null;
  workflow_name: string | null;
  retry_attempt?: number;
  config: string | null;
  project: string | null;
  env: string | null;
  project_version?: string;
  report: Report;
}

export interface StepInfo {
  index: number;
  project: string;
  success: boolean;
  dir: string;
}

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

export interface ReportActivation {
  success: boolean;
  message: string;
  url: string | null;
  remaining_secs: number | null;
}

export interface CatalogTest {
  testKey: string;
  file: string;
  titlePath: string;
  project: string;
  tags: string[];
  runs: number;
  passed: number;
  failed: number;
  flaky: number;
  skipped: number;
  passRate: number | null;
  lastStatus: string;
  lastRunId: string;
  lastSeen: string;
  firstSeen: string;
  workflows: string[];
}

export interface RequirementTest {
  testKey: string;
  file: string;
  titlePath: string;
  project: string;
  lastStatus: string | null;
  lastRunId: string | null;
  lastSeen: string | null;
  knownLastSeen: string;
}

export interface Requirement {
  id: string;
  status: string;
  flaky: boolean;
  tests: RequirementTest[];
}

export interface DashboardTile {
  id: string;
  visible: boolean;
}

export interface ProjectSettings {
  pre_script: string;
  pre_script_enabled: boolean;
  pre_script_when: string;
  pre_script_clear_cache: boolean;
  env_pattern: string;
  env_files: string;
  vault_enabled: boolean;
  vault_base_path?: string;
  vault_cache_ttl_secs?: number;
  audit_secret_reads: boolean;
  retention_days: number;
  retention_mode: string;
  archive_retention_days?: number;
  dashboard_layout?: DashboardTile[];
  testcase_id_prefix?: string;
  requirement_prefixes?: string[];
  report_type: string;
  package_manager: string;
  report_ttl_secs?: number;
  runtime: string;
}

export interface Release {
  id: string;
  name: string;
  env: string;
  status: string;
  createdBy: string;
  createdAt: string;
  signedBy: string | null;
  signedAt: string | null;
  meaning: string | null;
  comment: string | null;
  packSha256: string | null;
  runIds: string[];
}

export interface ReleaseSummaryRun {
  id: string;
  timestamp: string;
  workflow: string | null;
  workflowName: string | null;
  env: string | null;
  projectVersion: string | null;
  counts: { passed: number; failed: number; flaky: number; skipped: number; unknown: number; };
}

export interface ReleaseSummaryTest {
  runId: string;
  testKey: string;
  file: string;
  titlePath: string;
  project: string;
  status: string;
  durationMs: number | null;
}

export interface ReleaseVersions {
  ombrix: string;
  playwright: string | null;
  browsers: string[] | null;
}

export interface ReleaseAuditHead {
  seq: number;
  hash: string;
}

export interface ReleaseSummary {
  format: number;
  release: Release;
  runs: ReleaseSummaryRun[];
  missingRunIds: string[];
  totals: { passed: number; failed: number; flaky: number; skipped: number; unknown: number; };
  tests: ReleaseSummaryTest[];
  requirements: Requirement[];
  versions: ReleaseVersions;
  auditHead: ReleaseAuditHead | null;
  generatedAt: string;
}

export interface ReleaseCheck {
  name: string;
  ok: boolean;
  detail: string;
}

export interface ReleaseVerification {
  ok: boolean;
  checks: ReleaseCheck[];
}

export interface AuditVerification {
  ok: boolean;
  events: number;
  brokenAtSeq: number | null;
}

export interface EnvVar {
  key: string;
  value: string;
  kind?: "plain" | "secret" | "env" | "vault";
  secret?: boolean;
}

export interface WorkflowStep {
  config: string;
  project: string;
  grep?: string;
  env_vars?: EnvVar[];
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

export interface VaultAuth {
  method: string;
  role_id: string;
  secret_id: string;
  kubernetes_role: string;
  jwt_path: string;
  token: string;
}

export interface VaultSettings {
  enabled: boolean;
  url: string;
  namespace: string;
  ca_bundle: string;
  auth: VaultAuth;
  wrapped_secret_id?: string;
}

export interface ExecSettings {
  enabled: boolean;
  command: string[];
  timeout_secs: number;
}

export interface SecretsConfig {
  env_files_default: string;
  failure_mode: string;
  cache_ttl_secs_default: number;
  vault: VaultSettings;
  exec: ExecSettings;
}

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
  auth: GitAuth;
  allow_remember_credentials: boolean;
  last_pull?: GitLastPull;
}

export interface TaskStatus {
  status: string;
  log: string;
  message?: string;
  kind?: string;
}

export interface XrayStatusMap {
  passed: string;
  failed: string;
  flaky: string;
  skipped: string;
}

export interface XrayLastPush {
  at: string;
  execKey?: string;
  ok: boolean;
  pushed: number;
  message?: string;
}

export interface XrayConfig {
  enabled: boolean;
  projectKey: string;
  defaultTestPlanKey?: string;
  statusMap?: XrayStatusMap;
  evidence?: string;
  auth: XrayAuth;
  last_push?: XrayLastPush;
}

export interface RpStatusMap {
  passed: string;
  failed: string;
  flaky: string;
  skipped: string;
}

export interface RpLastPush {
  at: string;
  launchId?: string;
  ok: boolean;
  pushed: number;
  message?: string;
}

export interface ReportPortalConfig {
  enabled: boolean;
  endpoint: string;
  project: string;
  token: string;
  launchName?: string;
  mode?: string;
  statusMap?: RpStatusMap;
  last_push?: RpLastPush;
}

export interface NotifyChannel {
  id: string;
  type: string;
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
  email?: MailChannel;
  last_notify?: LastNotify;
}

export interface InfluxDbConfig {
  enabled: boolean;
  url: string;
  org: string;
  bucket: string;
  token: string;
}

export interface PrometheusConfig {
  enabled: boolean;
}

export interface MetricsLastPush {
  at: string;
  ok: boolean;
  message?: string;
}

export interface GrafanaConfig {
  influxdb?: InfluxDbConfig;
  prometheus?: PrometheusConfig;
  last_push?: MetricsLastPush;
}

export interface OidcLastLogin {
  at: string;
  ok: boolean;
  subject?: string;
  message?: string;
}

export interface OidcConfig {
  enabled: boolean;
  issuer: string;
  clientId: string;
  clientSecret: string;
  redirectUri: string;
  roleClaim?: string;
  roleMap?: Record<string, string>;
  defaultRole?: string;
  projectMap?: Record<string, string>;
  provisioning?: string;
  last_login?: OidcLastLogin;
}

export interface PlaywrightInfo {
  version: string | null;
  source: string | null;
}

export interface BrowserEntry {
  title: string;
  install_path: string;
  present: boolean;
}

export interface ArtifactStatus {
  title: string;
  url: string;
  present: boolean;
  http_status: number | null;
  error: string | null;
}

export interface MirrorReport {
  host: string | null;
  artifacts: ArtifactStatus[];
  missing: number;
  checked_at: string;
}

export interface DiskInfo {
  path: string;
  free_bytes: number | null;
  total_bytes: number | null;
  used_bytes: number;
  data_bytes: number;
  checkouts_bytes: number;
}

export interface EnvironmentReport {
  playwright: PlaywrightInfo;
  browsers: BrowserEntry[] | null;
  mirror: MirrorReport;
  disk: DiskInfo;
  checked_at: string;
}
