// A select of stored runs, newest first, each named by its time, workflow, env and counts.
import type { RunSummary } from "../api/types";
import { envLabel, localTime } from "./format";

export function runLabel(r: RunSummary, withId = true): string {
  const wf = r.workflow_name || r.workflow || "no workflow";
  const retry = r.retry_attempt ? ` (retry ${r.retry_attempt})` : "";
  const text = `${localTime(r.timestamp)} · ${wf}${retry} · ${envLabel(r.env)} · ${r.passed}✓ ${r.failed}✗`;
  return withId ? `${text} · ${r.id}` : text;
}

export interface RunPickerProps {
  label: string;
  runs: RunSummary[];
  value: string;
  onChange: (id: string) => void;
  testId: string;
  placeholder?: string;
}

export function RunPicker({ label, runs, value, onChange, testId, placeholder = "Pick a run…" }: RunPickerProps) {
  const newestFirst = [...runs].reverse();
  const known = runs.some((r) => r.id === value);
  return (
    <label className="field" htmlFor={testId}>
      <span className="field__label">{label}</span>
      <select id={testId} data-testid={testId} value={value} onChange={(e) => onChange(e.target.value)}>
        <option value="">{placeholder}</option>
        {value && !known && <option value={value}>{value}</option>}
        {newestFirst.map((r) => (
          <option key={r.id} value={r.id}>
            {runLabel(r)}
          </option>
        ))}
      </select>
    </label>
  );
}
