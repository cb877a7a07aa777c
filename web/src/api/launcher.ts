// The launcher server's project, account and SSH-key routes.
import { api, seg } from "./core";
import type {
  MessageResult, ProjectClone, ProjectCreate, ProjectEdit, ProjectEditResult, ProjectStatus, SshKeyInfo, SshKeyResult, UserInfo,
} from "./types";

export interface LauncherUserCreate {
  username: string;
  password: string;
  role: string;
  projects?: string[];
}
export interface LauncherUserEdit {
  password?: string;
  role?: string;
  projects?: string[];
}

export const listProjects = () => api.get<ProjectStatus[]>("/api/launcher/projects");
export const createProject = (p: ProjectCreate) => api.post<ProjectStatus>("/api/launcher/projects", p);
// No time limit and no progress on the server: callers show an indefinite busy state.
export const cloneProject = (p: ProjectClone) => api.post<ProjectStatus>("/api/launcher/projects/clone", p);
export const editProject = (name: string, p: ProjectEdit) =>
  api.put<ProjectEditResult>(`/api/launcher/projects/${seg(name)}`, p);
export const projectNames = () => api.get<string[]>("/api/launcher/projects-list");
export const listUsers = () => api.get<UserInfo[]>("/api/launcher/users");
export const createUser = (u: LauncherUserCreate) => api.post<MessageResult>("/api/launcher/users", u);
export const editUser = (username: string, u: LauncherUserEdit) =>
  api.put<MessageResult>(`/api/launcher/users/${seg(username)}`, u);
export const deleteUser = (username: string) => api.del<MessageResult>(`/api/launcher/users/${seg(username)}`);
export const getSshKey = () => api.get<SshKeyInfo>("/api/launcher/ssh-key");
// No body generates a key pair; {privateKey} imports one.
export const generateSshKey = () => api.post<SshKeyResult>("/api/launcher/ssh-key");
export const importSshKey = (privateKey: string) => api.post<SshKeyResult>("/api/launcher/ssh-key", { privateKey });
