// Administration (Settings): users, workflows, project settings, env files, secrets, git,
// Xray, ReportPortal, notifications, metrics, sign-in settings, maintenance. One function
// per route; answer types go to ./types. The whole-object saves (project settings,
// secrets, git, Xray, ReportPortal, notifications, metrics, sign-in) reset what a body
// leaves out, so callers send back the full object they loaded.
import { api, seg } from "./core";
import type {
  ArchiveClean, ArchiveInfo, AuthConfig, AuthConfigInput,  EnvFile, EnvironmentReport,
  GitConfig, GrafanaConfig, MessageResult, NotificationsConfig, OidcConfig, ProjectSettings, ReportPortalConfig,
  SecretsConfig, SecretsTest, TaskStatus, TestResult, UserCreate, UserEdit, UserInfo, WebhookToken, Workflow,
  WorkflowDeleteResult, WorkflowInput, XrayConfig, PushStatus, LastNotify,
} from "./types";

// Users
export const listUsers = () => api.get<UserInfo[]>("/api/admin/users");
export const createUser = (u: UserCreate) => api.post<MessageResult>("/api/admin/users", u);
export const editUser = (name: string, u: UserEdit) => api.put<MessageResult>(`/api/admin/users/${seg(name)}`, u);
export const deleteUser = (name: string) => api.del<MessageResult>(`/api/admin/users/${seg(name)}`);
export const projectNames = () => api.get<string[]>("/api/admin/projects-list");

// Workflows
export const listWorkflows = () => api.get<Workflow[]>("/api/admin/workflows");
export const createWorkflow = (w: WorkflowInput) => api.post<MessageResult>("/api/admin/workflows", w);
export const updateWorkflow = (id: string, w: WorkflowInput) => api.put<MessageResult>(`/api/admin/workflows/${seg(id)}`, w);
export const deleteWorkflow = (id: string) => api.del<WorkflowDeleteResult>(`/api/admin/workflows/${seg(id)}`);
export const generateWebhook = (id: string) => api.post<WebhookToken>(`/api/admin/workflows/${seg(id)}/webhook`);
export const revokeWebhook = (id: string) => api.del<MessageResult>(`/api/admin/workflows/${seg(id)}/webhook`);
export const vaultFields = (path: string) => api.get<string[]>("/api/vault/fields", { query: { path } });

// Project settings
export const getProjectSettings = () => api.get<ProjectSettings>("/api/admin/project-settings");
export const saveProjectSettings = (s: ProjectSettings) => api.post<MessageResult>("/api/admin/project-settings", s);

// Env files
export const readEnvFile = (name: string) => api.get<EnvFile>(`/api/envfiles/${seg(name)}`);
export const createEnvFile = (name: string, content: string) => api.post<MessageResult>("/api/envfiles", { name, content });
export const saveEnvFile = (name: string, content: string) => api.put<MessageResult>(`/api/envfiles/${seg(name)}`, { content });
export const deleteEnvFile = (name: string) => api.del<MessageResult>(`/api/envfiles/${seg(name)}`);

// Secrets
export const getSecretsConfig = () => api.get<SecretsConfig>("/api/secrets/config");
export const saveSecretsConfig = (c: SecretsConfig) => api.put<MessageResult>("/api/secrets/config", c);
export const testSecrets = (c: SecretsConfig) => api.post<SecretsTest>("/api/secrets/test", c, { acceptRefusal: true });

// Git
export interface GitConfigInput {
  enabled: boolean;
  remote: string;
  branch: string;
  auth: { method: string };
  allow_remember_credentials?: boolean;
}
export interface GitCredentials {
  username?: string;
  password?: string;
}
export const getGitConfig = () => api.get<GitConfig | null>("/api/admin/git/config");
export const saveGitConfig = (c: GitConfigInput) => api.put<MessageResult & { git: GitConfig }>("/api/admin/git/config", c);
export const testGit = (c: GitConfigInput & GitCredentials) => api.post<TestResult>("/api/admin/git/test", c, { acceptRefusal: true });
export const generateGitSsh = () => api.post<{ publicKey: string; success: true }>("/api/admin/git/generate-ssh");
export const pullGit = (c: GitCredentials & { remember?: boolean }) => api.post<MessageResult>("/api/admin/git/pull", c);
export const gitStatus = () => api.get<TaskStatus>("/api/admin/git/status");
export const savedGitCredentials = () => api.get<{ username: string } | null>("/api/admin/git/saved-credentials");
export const forgetGitCredentials = () => api.del<MessageResult>("/api/admin/git/saved-credentials");

// Xray and ReportPortal
export const getXrayConfig = () => api.get<XrayConfig | null>("/api/admin/xray/config");
export const saveXrayConfig = (c: XrayConfig) => api.put<MessageResult>("/api/admin/xray/config", c);
export const testXray = (c: XrayConfig) => api.post<TestResult>("/api/admin/xray/test", c, { acceptRefusal: true });
export const xrayStatus = () => api.get<PushStatus | null>("/api/admin/xray/status");
export const getReportPortalConfig = () => api.get<ReportPortalConfig | null>("/api/admin/reportportal/config");
export const saveReportPortalConfig = (c: ReportPortalConfig) => api.put<MessageResult>("/api/admin/reportportal/config", c);
export const testReportPortal = (c: ReportPortalConfig) =>
  api.post<TestResult>("/api/admin/reportportal/test", c, { acceptRefusal: true });
export const reportPortalStatus = () => api.get<PushStatus | null>("/api/admin/reportportal/status");

// Notifications
export const getNotifications = () => api.get<NotificationsConfig | null>("/api/admin/notifications/config");
export const saveNotifications = (c: NotificationsConfig) => api.put<MessageResult>("/api/admin/notifications/config", c);
export const notificationsStatus = () => api.get<LastNotify | null>("/api/admin/notifications/status");
export const testNotifications = (c: NotificationsConfig) =>
  api.post<TestResult>("/api/admin/notifications/test", c, { acceptRefusal: true });
export const testChannel = (channel: string, c: NotificationsConfig) =>
  api.post<TestResult>("/api/admin/notifications/test-channel", c, { query: { channel }, acceptRefusal: true });

// Metrics
export const getGrafana = () => api.get<GrafanaConfig | null>("/api/admin/grafana/config");
export const saveGrafana = (c: GrafanaConfig) => api.put<MessageResult>("/api/admin/grafana/config", c);
export const testGrafana = (c: GrafanaConfig) => api.post<TestResult>("/api/admin/grafana/test", c, { acceptRefusal: true });

// Sign-in settings
export const getAuthConfig = () => api.get<AuthConfig>("/api/admin/auth-config");
export const saveAuthConfig = (c: AuthConfigInput) => api.put<MessageResult>("/api/admin/auth-config", c);
export const testOidc = (o: Omit<OidcConfig, "last_login">) =>
  api.post<TestResult>("/api/admin/auth-config/test", o, { acceptRefusal: true });

// Maintenance
export const restart = () => api.post<MessageResult>("/api/admin/restart");
export const reinstallBrowsers = () => api.post<MessageResult>("/api/admin/reinstall-browsers");
export const installDependencies = () => api.post<MessageResult>("/api/admin/install-dependencies");
export const installStatus = () => api.get<TaskStatus>("/api/admin/install/status");
export const archiveInfo = () => api.get<ArchiveInfo>("/api/admin/archive");
export const cleanArchive = () => api.post<ArchiveClean>("/api/admin/archive/clean");
export const environment = (refresh = false) =>
  api.get<EnvironmentReport>("/api/environment", { query: { refresh: refresh ? "1" : undefined } });
