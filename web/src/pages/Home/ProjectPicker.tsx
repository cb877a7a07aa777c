// The project field of an ad-hoc run: a select of the config's projects once the server
// has listed them, else free text. The listing may take a while ("pending"): it is asked
// again every 15 s until it is done.
import { useQuery } from "@tanstack/react-query";
import * as runs from "../../api/runs";
import { CopyableError, errorText } from "../../components/CopyableError";
import { Spinner } from "../../components/Spinner";
import { runsKeys } from "../../api/keys/runs";

export function ProjectPicker({ config, value, onChange }: { config: string; value: string; onChange: (v: string) => void }) {
  const listing = useQuery({
    queryKey: runsKeys.projects(config),
    queryFn: () => runs.listProjects(config),
    enabled: config !== "",
    retry: false,
    refetchInterval: (q) => (q.state.data?.state === "pending" ? 15_000 : false),
  });
  if (!config) return null;
  const names = listing.data?.names;
  return (
    <label className="field">
      <span className="field__label">Project</span>
      {listing.isLoading ? (
        <Spinner label="Listing the config's projects…" />
      ) : names && names.length > 0 ? (
        <select value={value} onChange={(e) => onChange(e.target.value)} data-testid="start-project">
          <option value="">All projects</option>
          {names.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
      ) : (
        <input value={value} onChange={(e) => onChange(e.target.value)} placeholder="all projects" data-testid="start-project" />
      )}
      {listing.data?.state === "pending" && <span className="field__hint">still listing…</span>}
      {listing.isError && <CopyableError message={errorText(listing.error)} testId="projects-error" />}
    </label>
  );
}
