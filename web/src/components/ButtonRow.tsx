// The buttons at the foot of a dialog or an edit form: Cancel, then the one action. While
// `busy` both are disabled (a locked dialog stays open) and the action shows `busyLabel`.
// Without `onAction` the action submits its form.
import type { ReactNode } from "react";

export interface ButtonRowProps {
  label: ReactNode;
  busyLabel?: ReactNode;
  busy?: boolean;
  // Keeps the action disabled besides `busy` (a required field still empty, a countdown).
  disabled?: boolean;
  tone?: "primary" | "danger";
  onAction?: () => void;
  // No Cancel button without it.
  onCancel?: () => void;
  cancelLabel?: string;
  testId?: string;
}

export function ButtonRow({ label, busyLabel, busy = false, disabled = false, tone = "primary", onAction, onCancel, cancelLabel = "Cancel", testId }: ButtonRowProps) {
  return (
    <div className="row row--end">
      {onCancel && (
        <button type="button" className="btn btn--ghost" onClick={onCancel} disabled={busy}>
          {cancelLabel}
        </button>
      )}
      <button type={onAction ? "button" : "submit"} className={`btn btn--${tone}`} onClick={onAction} disabled={busy || disabled} data-testid={testId}>
        {busy && busyLabel !== undefined ? busyLabel : label}
      </button>
    </div>
  );
}
