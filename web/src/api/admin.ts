// Administration (Settings): users, workflows, project settings, env files, secrets, git,
// Xray, ReportPortal, notifications, metrics, sign-in settings, maintenance. One function
// per route; answer types go to ./types.
import { api } from "./core";
import type { MessageResult, ProjectSettings } from "./types";

export const getProjectSettings = () => api.get<ProjectSettings>("/api/admin/project-settings");
// A whole-object save: every key not sent takes its fallback, so send what GET answered.
export const saveProjectSettings = (settings: ProjectSettings) =>
  api.post<MessageResult>("/api/admin/project-settings", settings);
