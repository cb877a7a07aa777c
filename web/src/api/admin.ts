// Administration (Settings): users, workflows, project settings, env files, secrets, git,
// Xray, ReportPortal, notifications, metrics, sign-in settings, maintenance. One function
// per route; answer types go to ./types.
export {};
