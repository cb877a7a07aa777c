// The Sign and Reject dialogs of a draft, and the run-list editor. Each sends what the
// page showed and shows the server's refusal text; a wrong-password lockout counts down.
import { useEffect, useState } from "react";
import { releasesApi, ApiError, runsApi } from "../../api";
import type { Release } from "../../api/types";
import { useQuery } from "@tanstack/react-query";
import { ButtonRow } from "../../components/ButtonRow";
import { CopyableError } from "../../components/CopyableError";
import { Dialog } from "../../components/Dialog";
import { DEFAULT_ENV_FILTER } from "../../components/format";
import { RunsPicker } from "../../components/RunPicker";
import { useReleases } from "../../components/useReleases";
import { useSubmit } from "../../components/useSubmit";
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
  const [wait, setWait] = useCountdown();
  const sign = useSubmit(() => releasesApi.signRelease(release.id, { password, meaning, comment, runIds }), {
    onDone: (res) => onDone(res.release),
    onFail: (err) => {
      setWait(retryAfter(err));
      if (err instanceof ApiError && err.status === 409) onStale();
    },
  });
  return (
    <Dialog open={open} title={`Sign “${release.name}”`} onClose={onClose} locked={sign.busy} testId="sign-dialog">
      <form className="form" onSubmit={sign.submit}>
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
        <CopyableError message={sign.error} testId="sign-error" />
        <ButtonRow label={wait > 0 ? `Wait ${wait}s` : "Sign release"} busyLabel="Signing…" busy={sign.busy} disabled={wait > 0 || password === ""}
          onCancel={onClose} testId="sign-submit" />
      </form>
    </Dialog>
  );
}

export function RejectDialog({ open, release, onClose, onDone }: { open: boolean; release: Release; onClose: () => void; onDone: (r: Release) => void }) {
  const [password, setPassword] = useState("");
  const [comment, setComment] = useState("");
  const [wait, setWait] = useCountdown();
  const blank = comment.trim() === "";
  const reject = useSubmit(() => releasesApi.rejectRelease(release.id, { password, comment }), {
    onDone: (res) => onDone(res.release),
    onFail: (err) => setWait(retryAfter(err)),
  });
  return (
    <Dialog open={open} title={`Reject “${release.name}”`} onClose={onClose} locked={reject.busy} testId="reject-dialog">
      <form className="form" onSubmit={(e) => (blank ? e.preventDefault() : reject.submit(e))}>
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
        <CopyableError message={reject.error} testId="reject-error" />
        <ButtonRow label={wait > 0 ? `Wait ${wait}s` : "Reject release"} busyLabel="Rejecting…" busy={reject.busy} disabled={blank || wait > 0 || password === ""}
          tone="danger" onCancel={onClose} testId="reject-submit" />
      </form>
    </Dialog>
  );
}

export function EditRunsDialog({ open, release, onClose }: { open: boolean; release: Release; onClose: () => void }) {
  const [picked, setPicked] = useState<string[]>(release.runIds);
  const { setRuns } = useReleases();
  const env = release.env || DEFAULT_ENV_FILTER;
  const runs = useQuery({ queryKey: runsKeys.query({ env }), queryFn: () => runsApi.listRuns({ env }), enabled: open });
  useEffect(() => {
    if (open) setPicked(release.runIds);
  }, [open, release.runIds]);
  const save = useSubmit(() => setRuns.mutateAsync({ id: release.id, runIds: picked }), { onDone: onClose });
  return (
    <Dialog open={open} title="Runs of this release" onClose={onClose} locked={save.busy} testId="edit-runs">
      <form className="form" onSubmit={save.submit}>
        <RunsPicker label="Runs of this env" runs={runs.data ?? []} value={picked} onChange={setPicked} testId="edit-runs-select" />
        <p className="field__hint">{picked.length} picked.</p>
        <CopyableError message={save.error} testId="edit-runs-error" />
        <ButtonRow label="Save runs" busyLabel="Saving…" busy={save.busy} onCancel={onClose} testId="edit-runs-save" />
      </form>
    </Dialog>
  );
}
