// History, analytics and report files (Dashboard, CrossRun, Tests, Requirements). One
// function per route; answer types go to ./types.
export {};
