// A secret input that never shows a stored secret: a stored value arrives as the mask and
// stays the mask (the server keeps the stored secret) until the user chooses "Change" and
// types a new one. Left blank after "Change", it falls back to the mask, so blank means
// keep. `clearable` adds "Clear", which sends the empty text (for the forms where empty
// removes the stored secret).
import { useState } from "react";
import { SECRET_MASK } from "../api/types";

export interface SecretFieldProps {
  id: string;
  label: string;
  value: string;
  onChange: (value: string) => void;
  clearable?: boolean;
  hint?: string;
  testId?: string;
}

export const isMasked = (v: string | null | undefined) => v === SECRET_MASK;

export function SecretField({ id, label, value, onChange, clearable, hint, testId = id }: SecretFieldProps) {
  const [stored] = useState(isMasked(value));
  const [editing, setEditing] = useState(!isMasked(value));
  const [typed, setTyped] = useState(isMasked(value) ? "" : value);
  const cleared = stored && value === "";
  const showInput = editing || !stored;
  return (
    <div className="field" data-testid={`${testId}-field`}>
      <label className="field__label" htmlFor={id}>{label}</label>
      {showInput ? (
        <input
          id={id}
          type="password"
          autoComplete="new-password"
          value={typed}
          placeholder={stored ? "Blank keeps the stored value" : ""}
          onChange={(e) => {
            setTyped(e.target.value);
            onChange(e.target.value === "" && stored ? SECRET_MASK : e.target.value);
          }}
          data-testid={testId}
        />
      ) : (
        <div className="row">
          <input id={id} readOnly value={cleared ? "" : SECRET_MASK} aria-readonly="true" data-testid={testId}
            placeholder={cleared ? "Will be cleared on save" : ""} />
          <button type="button" className="btn btn--small" onClick={() => setEditing(true)} data-testid={`${testId}-change`}>
            Change
          </button>
          {clearable && !cleared && (
            <button type="button" className="btn btn--small btn--ghost" onClick={() => onChange("")} data-testid={`${testId}-clear`}>
              Clear
            </button>
          )}
        </div>
      )}
      {stored && editing && (
        <button type="button" className="btn btn--small btn--ghost" onClick={() => {
          setEditing(false);
          setTyped("");
          onChange(SECRET_MASK);
        }}>
          Keep the stored value
        </button>
      )}
      {(hint || stored) && (
        <span className="field__hint">{hint ?? (cleared ? "The stored value is removed on save." : "A value is stored; it is never shown.")}</span>
      )}
    </div>
  );
}
