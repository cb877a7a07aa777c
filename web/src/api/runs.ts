// Runs, the queue, schedules, the run history and one run's reports (Home, run detail).
// One function per route; answer types go to ./types.
import { api, seg } from "./core";
import type {
  ActiveReport,
  DependencyStatus,
  MessageResult,
  ProjectNames,
  QueueEntry,
  ReportActivation,
  RunEnvironment,
  RunStatusResponse,
  RunStep,
  RunSummary,
  RunWorkflow,
  SavedRun,
  Schedule,
  ScheduleInput,
  StepTest,
  WorkflowInfo,
  WorkflowResolution,
  XrayPushResult,
} from "./types";

export const getRunStatus = () => api.get<RunStatusResponse>("/api/run/status", { acceptRefusal: true });

export interface StartRun {
  workflow?: string;
  config?: string;
  project?: string;
  env?: string;
}
// The answer is data either way: "started", "queued", or "error" with the server's text.
export const startRun = (body: StartRun) => api.post<RunStatusResponse>("/api/run", body, { acceptRefusal: true });

export const getQueue = () => api.get<QueueEntry[]>("/api/run/queue");
export const cancelQueued = (id: string) => api.del<MessageResult>(`/api/run/queue/${seg(id)}`);
// POST, never DELETE: DELETE /api/run/queue/clear cancels an entry named "clear".
export const clearQueue = () => api.post<MessageResult>("/api/run/queue/clear");

export const listWorkflows = () => api.get<WorkflowInfo[]>("/api/workflows");
// The dry run of a workflow's variables ("Check secrets"); resolves nothing it would not
// resolve for a real run and starts nothing.
export const resolveWorkflow = (id: string) => api.post<WorkflowResolution>(`/api/workflows/${seg(id)}/resolve`);
export const listEnvFiles = () => api.get<string[]>("/api/envfiles");
export const listConfigs = () => api.get<string[]>("/api/configs");
export const listProjects = (config: string) => api.get<ProjectNames>(`/api/projects/${seg(config)}`);
export const getDependencies = () => api.get<DependencyStatus>("/api/dependencies");

export const listSchedules = () => api.get<Schedule[]>("/api/schedules");
export const createSchedule = (body: ScheduleInput) => api.post<MessageResult>("/api/schedules", body);
export const updateSchedule = (id: string, body: ScheduleInput) => api.put<MessageResult>(`/api/schedules/${seg(id)}`, body);
export const deleteSchedule = (id: string) => api.del<MessageResult>(`/api/schedules/${seg(id)}`);

export const listRuns = (query: { workflow?: string; env?: string } = {}) => api.get<RunSummary[]>("/api/runs", { query });
export const getRun = (id: string) => api.get<SavedRun>(`/api/runs/${seg(id)}`);
export const listRunWorkflows = () => api.get<RunWorkflow[]>("/api/runs/workflows");
// days: count only runs of that many last days (the server's default window otherwise).
export const listRunEnvironments = (query: { days?: number | string } = {}) =>
  api.get<RunEnvironment[]>("/api/runs/environments", { query });

export const listActiveReports = () => api.get<ActiveReport[]>("/api/reports/active");
export const listSteps = (id: string) => api.get<RunStep[]>(`/api/reports/${seg(id)}/steps`);
export const listStepTests = (id: string, index: number) =>
  api.get<StepTest[]>(`/api/reports/${seg(id)}/steps/${index}/tests`);
export const activateReport = (id: string) => api.post<ReportActivation>(`/api/reports/${seg(id)}/activate`);
export const deactivateReport = (id: string) => api.post<ReportActivation>(`/api/reports/${seg(id)}/deactivate`);
// Plain links (downloads the browser performs itself).
export const csvUrl = (id: string) => `/api/reports/${seg(id)}/export.csv`;
export const reportZipUrl = (id: string, dir?: string) =>
  `/api/reports/${seg(id)}/download${dir ? `?dir=${encodeURIComponent(dir)}` : ""}`;

export const pushToXray = (runId: string) => api.post<XrayPushResult>(`/api/admin/xray/push/${seg(runId)}`);
