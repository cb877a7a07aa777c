// Releases and the audit trail (Releases, Release). One function per route; answer types go
// to ./types.
import { api, seg } from "./core";
import type { AuditVerification, NewRelease, Release, ReleaseDetail, ReleaseVerification } from "./types";

export const listReleases = () => api.get<{ releases: Release[] }>("/api/releases");
export const createRelease = (body: NewRelease) => api.post<{ release: Release }>("/api/releases", body);
export const getRelease = (id: string) => api.get<ReleaseDetail>(`/api/releases/${seg(id)}`);
export const setReleaseRuns = (id: string, runIds: string[]) =>
  api.put<{ release: Release }>(`/api/releases/${seg(id)}/runs`, { runIds });
export const signRelease = (id: string, body: { password: string; meaning?: string; comment?: string; runIds?: string[] }) =>
  api.post<{ release: Release }>(`/api/releases/${seg(id)}/sign`, body);
export const rejectRelease = (id: string, body: { password: string; comment: string }) =>
  api.post<{ release: Release }>(`/api/releases/${seg(id)}/reject`, body);
export const verifyRelease = (id: string) => api.get<ReleaseVerification>(`/api/releases/${seg(id)}/verify`);
export const verifyAudit = () => api.get<AuditVerification>("/api/audit/verify");
// Navigation targets (a download link and the frozen report), not fetched by the app.
export const packUrl = (id: string) => `/api/releases/${seg(id)}/pack.zip`;
export const reportUrl = (id: string) => `/api/releases/${seg(id)}/report.html`;
