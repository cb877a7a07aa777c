// The answer and body types that no field table of the server describes: answers built
// field by field, unions of an answer and its refusal, literal texts the records hold as
// plain strings, and the request bodies the pages send. The records' own types are in
// generated.ts; pages import both through types.ts.
import type {
  CatalogTest,
  ErrorGroup,
  MessageResult,
  OidcConfig,
  Release,
  ReleaseSummary,
  Requirement,
  RunDiff,
  RunSummary,
  StepInfo,
  TestStat,
  UserInfoRecord,
  Workflow,
} from "./generated";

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


export type Role = "viewer" | "executor" | "admin" | "superAdmin";

// The public view of an account, its role one of the four role names (the only ones the
// server stores).
export interface UserInfo extends Omit<UserInfoRecord, "role"> {
  role: Role;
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


// {ok, message} of connection tests.
export interface TestResult {
  ok: boolean;
  message: string;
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





export interface Baseline {
  baseline: RunSummary | null;
  current: RunSummary | null;
  diff: RunDiff | null;
  message?: string;
}




export interface TestStats {
  summary: { days: number; minRuns: number; totalTests: number; workflow: string | null };
  tests: TestStat[];
}


export interface ErrorGroups {
  groups: ErrorGroup[];
  summary: { days: number; totalGroups: number; workflow: string | null };
}











export interface StepStats {
  expected: number;
  unexpected: number;
  flaky: number;
  skipped: number;
  duration: number;
}

// GET /api/reports/{id}/steps: a stored step, with the stats of its results file when it
// has one.
export interface RunStep extends StepInfo {
  stats?: StepStats;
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



export interface Requirements {
  days: number;
  prefixes: string[];
  requirements: Requirement[];
}



// ---- Releases and the audit trail ----

export type ReleaseStatus = "draft" | "signed" | "rejected";


export interface ReleaseCounts {
  failed: number;
  flaky: number;
  passed: number;
  skipped: number;
  unknown: number;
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

export type SecretsTest =
  | { success: true; enterprise: boolean; sealed: boolean; version: string; warning: string | null }
  | { success: false; message: string };


export interface PushStatus {
  at: string;
  ok: boolean;
  pushed: number;
  message?: string;
  execKey?: string;
  launchId?: string;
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

// The git settings' "auth" as the settings answer shows it.
export interface GitAuth {
  method: "https" | "ssh";
  keyType?: string;
  publicKey?: string;
  privateKey?: string;
}

// The Xray settings' "auth": one form per deployment.
export type XrayAuth =
  | { deployment: "cloud"; clientId: string; clientSecret: string }
  | { deployment: "server"; baseUrl: string; token: string };
