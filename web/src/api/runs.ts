// Runs, the queue and schedules (Home, run detail). One function per route; answer types
// go to ./types.
import { api } from "./core";
import type { RunStatusResponse } from "./types";

export const getRunStatus = () => api.get<RunStatusResponse>("/api/run/status", { acceptRefusal: true });
