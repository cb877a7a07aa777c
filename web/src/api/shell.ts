// Shell and server facts: mode, health, capabilities.
import { api } from "./core";
import type { Capabilities, Health, ModeInfo } from "./types";

export const getMode = () => api.get<ModeInfo>("/api/mode");
export const getHealth = () => api.get<Health>("/api/health");
// Runs git on the server: fetch once per page load, never poll.
export const getCapabilities = () => api.get<Capabilities>("/api/capabilities");
