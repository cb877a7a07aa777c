// "Add to release draft": the drafts of the run's env, and adding the run to the chosen
// one. The run list of a draft is saved whole, so the new list is the draft's runs plus
// this run; the server checks the env and the draft state and its refusal is shown as is.
import { useState } from "react";
import { Link } from "react-router";
import type { SavedRun } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { envLabel } from "../../components/format";
import { useReleases } from "../../components/useReleases";

export function AddToDraft({ run }: { run: SavedRun }) {
  const { list, releases, setRuns } = useReleases("draft");
  const env = run.env ?? "";
  const drafts = releases.filter((r) => r.env === env);
  const [picked, setPicked] = useState("");
  const chosen = drafts.find((r) => r.id === picked) ?? drafts[0];
  const [done, setDone] = useState<string | null>(null);

  if (list.isLoading) return null;
  if (list.isError) return <CopyableError message={errorText(list.error)} retry={() => void list.refetch()} />;
  if (!chosen) {
    return (
      <p className="muted" data-testid="draft-none">
        No release draft for env {envLabel(env)}. <Link to="/releases">Releases</Link>
      </p>
    );
  }
  const already = chosen.runIds.includes(run.id);
  const add = () => {
    setDone(null);
    setRuns.mutate(
      { id: chosen.id, runIds: [...chosen.runIds, run.id] },
      { onSuccess: (a) => setDone(`Added to ${a.release.name}.`) },
    );
  };
  return (
    <div className="row" data-testid="add-to-draft">
      <select
        value={chosen.id}
        onChange={(e) => {
          setPicked(e.target.value);
          setDone(null);
        }}
        aria-label="Release draft"
        data-testid="draft-pick"
      >
        {drafts.map((r) => (
          <option key={r.id} value={r.id}>
            {r.name}
          </option>
        ))}
      </select>
      <button type="button" className="btn" onClick={add} disabled={already || setRuns.isPending} data-testid="draft-add">
        {already ? "In this draft" : setRuns.isPending ? "Adding…" : "Add to release draft"}
      </button>
      {done && (
        <span className="notice notice--ok" role="status" data-testid="draft-result">
          {done}
        </span>
      )}
      {setRuns.isError && <CopyableError message={errorText(setRuns.error)} testId="draft-error" />}
    </div>
  );
}
