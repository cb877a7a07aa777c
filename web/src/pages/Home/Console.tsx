// The run console on "/": the start form, the status of the last run, the queue and (in
// Schedules.tsx) the schedules. One run state per server: the status card shows whatever
// run the server reports, which may have been started by someone else. Each panel is in a
// file of its own; the page takes them from here.
export { useQueue } from "./consoleQueries";
export { QueuePanel } from "./QueuePanel";
export { StartForm } from "./StartForm";
export { StatusCard } from "./StatusCard";
