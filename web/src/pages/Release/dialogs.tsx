// The Sign and Reject dialogs of a draft, and the run-list editor. Each sends what the
// page showed and shows the server's refusal text; a wrong-password lockout counts down.
import { useEffect, useState, type FormEvent } from "react";
import { releasesApi, ApiError, runsApi } from "../../api";
import type { Release } from "../../api/types";
import { useQuery } from "@tanstack/react-query";
import { CopyableError, errorText } from "../../components/CopyableError";
import { Dialog } from "../../components/Dialog";
import { DEFAULT_ENV_FILTER } from "../../components/format";
import { RunsPicker } from "../../components/RunPicker";
import { useReleases } from "../../components/useReleases";
import { runsKeys } from "../../api/keys/runs";

export const DEFAULT_MEANING = "Approved for release";

// Seconds left from a "Try again in {n}s." refusal, else null.
export function retryAfter(e: unknown): number | null {
  if (!(e instanceof ApiError) || e.status !== 429) return null;
  const m = /in (\d+)s/.exec(e.message);
  return m ? Number(m[1]) : null;
}

function useCountdown(): [number, (s: number | null) => void] {
  const [left, setLeft] = useState(0);
  useEffect(() => {
    if (left <= 0) return;
    const t = setTimeout(() => setLeft((n) => n - 1), 1000);
    return () => clearTimeout(t);
  }, [left]);
  return [left, (s) => setLeft(s ?? 0)];
}

export interface SignDialogProps {
  open: boolean;
  release: Release;
  runIds: string[];
  unmet: boolean;
  onClose: () => void;
  onDone: (r: Release) => void;
  // Called when the server says the runs changed: the page reloads its evidence.
  onStale: () => void;
}

export function SignDialog({ open, release, runIds, unmet, onClose, onDone, onStale }: SignDialogProps) {
  const [password, setPassword] = useState("");
  const [meaning, setMeaning] = useState(DEFAULT_MEANING);
  const [comment, setComment] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [wait, setWait] = useCountdown();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const res = await releasesApi.signRelease(release.id, { password, meaning, comment, runIds });
      onDone(res.release);
    } catch (err) {
      setError(errorText(err));
      setWait(retryAfter(err));
      if (err instanceof ApiError && err.status === 409) onStale();
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={open} title={`Sign “${release.name}”`} onClose={onClose} locked={busy} testId="sign-dialog">
      <form className="form" onSubmit={(e) => void submit(e)}>
        <p className="muted" style={{ margin: 0 }}>
          Signing freezes the evidence of {runIds.length} {runIds.length === 1 ? "run" : "runs"} into a pack. It cannot be undone.
        </p>
        <label className="field">
          <span className="field__label">Your password</span>
          <input type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} required data-testid="sign-password" />
        </label>
        <label className="field">
          <span className="field__label">Meaning of the signature</span>
          <input value={meaning} maxLength={200} onChange={(e) => setMeaning(e.target.value)} data-testid="sign-meaning" />
        </label>
        <label className="field">
          <span className="field__label">Comment{unmet ? " (required: a requirement is not met)" : ""}</span>
          <textarea value={comment} maxLength={2000} rows={3} onChange={(e) => setComment(e.target.value)} data-testid="sign-comment" aria-describedby="sign-comment-hint" />
          {unmet && (
            <span className="field__hint field__hint--bad" id="sign-comment-hint">
              A requirement is not met: say why the release may still go out.
            </span>
          )}
        </label>
        <CopyableError message={error} testId="sign-error" />
        <div className="row row--end">
          <button type="button" className="btn btn--ghost" onClick={onClose} disabled={busy}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary" disabled={busy || wait > 0 || password === ""} data-testid="sign-submit">
            {busy ? "Signing…" : wait > 0 ? `Wait ${wait}s` : "Sign release"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

export function RejectDialog({ open, release, onClose, onDone }: { open: boolean; release: Release; onClose: () => void; onDone: (r: Release) => void }) {
  const [password, setPassword] = useState("");
  const [comment, setComment] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [wait, setWait] = useCountdown();
  const blank = comment.trim() === "";
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (blank) return;
    setBusy(true);
    setError(null);
    try {
      const res = await releasesApi.rejectRelease(release.id, { password, comment });
      onDone(res.release);
    } catch (err) {
      setError(errorText(err));
      setWait(retryAfter(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={open} title={`Reject “${release.name}”`} onClose={onClose} locked={busy} testId="reject-dialog">
      <form className="form" onSubmit={(e) => void submit(e)}>
        <label className="field">
          <span className="field__label">Your password</span>
          <input type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} required data-testid="reject-password" />
        </label>
        <label className="field">
          <span className="field__label">Why is it rejected?</span>
          <textarea value={comment} maxLength={2000} rows={3} onChange={(e) => setComment(e.target.value)} data-testid="reject-comment" aria-describedby="reject-comment-hint" />
          {blank && (
            <span className="field__hint" id="reject-comment-hint" data-testid="reject-comment-hint">
              A rejection needs a comment.
            </span>
          )}
        </label>
        <CopyableError message={error} testId="reject-error" />
        <div className="row row--end">
          <button type="button" className="btn btn--ghost" onClick={onClose} disabled={busy}>
            Cancel
          </button>
          <button type="submit" className="btn btn--danger" disabled={busy || blank || wait > 0 || password === ""} data-testid="reject-submit">
            {busy ? "Rejecting…" : wait > 0 ? `Wait ${wait}s` : "Reject release"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

export function EditRunsDialog({ open, release, onClose }: { open: boolean; release: Release; onClose: () => void }) {
  const [picked, setPicked] = useState<string[]>(release.runIds);
  const [error, setError] = useState<string | null>(null);
  const { setRuns } = useReleases();
  const env = release.env || DEFAULT_ENV_FILTER;
  const runs = useQuery({ queryKey: runsKeys.query({ env }), queryFn: () => runsApi.listRuns({ env }), enabled: open });
  useEffect(() => {
    if (open) setPicked(release.runIds);
  }, [open, release.runIds]);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    try {
      await setRuns.mutateAsync({ id: release.id, runIds: picked });
      onClose();
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <Dialog open={open} title="Runs of this release" onClose={onClose} locked={setRuns.isPending} testId="edit-runs">
      <form className="form" onSubmit={(e) => void submit(e)}>
        <RunsPicker label="Runs of this env" runs={runs.data ?? []} value={picked} onChange={setPicked} testId="edit-runs-select" />
        <p className="field__hint">{picked.length} picked.</p>
        <CopyableError message={error} testId="edit-runs-error" />
        <div className="row row--end">
          <button type="button" className="btn btn--ghost" onClick={onClose} disabled={setRuns.isPending}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary" disabled={setRuns.isPending} data-testid="edit-runs-save">
            {setRuns.isPending ? "Saving…" : "Save runs"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
