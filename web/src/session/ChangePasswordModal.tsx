// Changing one's own password: current, new and repeat. The server's texts are shown as
// they come ("Wrong current password.", ...); on success the dialog closes and the
// confirmation is toasted. The answer carries the new session cookie, so the browser stays
// signed in while every other session of the account ends.
import { useState, type FormEvent } from "react";
import { changePassword } from "../api/auth";
import { ButtonRow } from "../components/ButtonRow";
import { CopyableError } from "../components/CopyableError";
import { Dialog } from "../components/Dialog";
import { useToast } from "../components/Toast";
import { useSubmit } from "../components/useSubmit";

export const MISMATCH_TEXT = "The new passwords do not match.";

export default function ChangePasswordModal({ open, onClose }: { open: boolean; onClose: () => void }) {
  const toast = useToast();
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [repeat, setRepeat] = useState("");
  const change = useSubmit(() => changePassword(current, next), {
    onDone: (answer) => {
      toast(answer.message || "Password changed.");
      close();
    },
  });
  const { busy, error } = change;

  const close = () => {
    setCurrent("");
    setNext("");
    setRepeat("");
    change.reset();
    onClose();
  };
  const submit = (e: FormEvent) => {
    if (next !== repeat) {
      e.preventDefault();
      change.setError(MISMATCH_TEXT);
      return;
    }
    change.submit(e);
  };
  return (
    <Dialog open={open} title="Change password" onClose={close} locked={busy} testId="change-password">
      <form className="form" onSubmit={submit} aria-busy={busy}>
        <label className="field" htmlFor="cp-current">
          <span className="field__label">Current password</span>
          <input id="cp-current" type="password" autoComplete="current-password" required value={current}
            onChange={(e) => setCurrent(e.target.value)} data-testid="cp-current" />
        </label>
        <label className="field" htmlFor="cp-new">
          <span className="field__label">New password</span>
          <input id="cp-new" type="password" autoComplete="new-password" required value={next}
            onChange={(e) => setNext(e.target.value)} data-testid="cp-new" />
        </label>
        <label className="field" htmlFor="cp-repeat">
          <span className="field__label">Repeat the new password</span>
          <input id="cp-repeat" type="password" autoComplete="new-password" required value={repeat}
            onChange={(e) => setRepeat(e.target.value)} data-testid="cp-repeat" />
        </label>
        <CopyableError message={error} testId="cp-error" />
        <ButtonRow label="Change password" busyLabel="Changing…" busy={busy} onCancel={close} testId="cp-submit" />
      </form>
    </Dialog>
  );
}
