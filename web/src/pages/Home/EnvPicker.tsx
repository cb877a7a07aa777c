// The environment field of a run or a schedule: the project's env files but the shared
// .env, or the default; nothing while env files are switched off.
import { useShell } from "../../layouts/shell";
import { useEnvFiles } from "./consoleQueries";

export function EnvPicker({ value, onChange, testId }: { value: string; onChange: (v: string) => void; testId: string }) {
  const { capabilities } = useShell();
  const envOn = capabilities?.env_files_enabled ?? true;
  const envs = useEnvFiles(envOn);
  if (!envOn) return null;
  return (
    <label className="field">
      <span className="field__label">Environment</span>
      <select value={value} onChange={(e) => onChange(e.target.value)} data-testid={testId}>
        <option value="">(default)</option>
        {(envs.data ?? []).filter((n) => n !== ".env").map((n) => (
          <option key={n} value={n}>
            {n}
          </option>
        ))}
      </select>
    </label>
  );
}
