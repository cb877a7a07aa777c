// The typed API client: import from "../api" (or a single area file).
export * from "./core";
export type * from "./types";
export * as shellApi from "./shell";
export * as authApi from "./auth";
export * as launcherApi from "./launcher";
export * as setupApi from "./setup";
export * as runsApi from "./runs";
export * as analyticsApi from "./analytics";
export * as releasesApi from "./releases";
export * as adminApi from "./admin";
