// The first-run wizard's routes. Both carry the one-time token the console printed.
import { api } from "./core";
import type { PathCheck, SetupRequest, SetupResult } from "./types";

export const SETUP_TOKEN_HEADER = "X-Setup-Token";

export const validatePath = (token: string, path: string, signal?: AbortSignal) =>
  api.get<PathCheck>("/api/setup/validate-path", {
    query: { path },
    headers: { [SETUP_TOKEN_HEADER]: token },
    acceptRefusal: true,
    signal,
  });

export const submitSetup = (token: string, body: SetupRequest) =>
  api.post<SetupResult>("/api/setup", body, { headers: { [SETUP_TOKEN_HEADER]: token } });
