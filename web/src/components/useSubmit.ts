// The submit of a dialog or an edit form: one request at a time, its busy state and the
// server's refusal text. A second submit while one is in flight is dropped, even one that
// comes before the page has redrawn its disabled button (a double click, Enter pressed
// twice).
//
// `onDone` runs after a success (close the dialog, toast, refresh: whatever the caller does
// there); a throw inside it is shown like a refusal. `onFail` hears every failure after its
// text is set (a countdown, closing a confirmation whose error shows elsewhere). Each
// submit clears the previous error first.
import { useRef, useState, type FormEvent } from "react";
import { errorText } from "./CopyableError";

export interface SubmitOptions<R> {
  onDone?: (result: R) => unknown;
  onFail?: (error: unknown) => void;
}

export interface Submit {
  busy: boolean;
  error: string | null;
  // A refusal of the caller's own (a check before sending), shown where the server's is.
  setError: (text: string | null) => void;
  run: () => Promise<void>;
  // For a form's onSubmit: keeps the page, then runs.
  submit: (e?: FormEvent) => void;
  reset: () => void;
}

export function useSubmit<R>(action: () => Promise<R> | R, { onDone, onFail }: SubmitOptions<R> = {}): Submit {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const inFlight = useRef(false);
  const run = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    setError(null);
    try {
      const result = await action();
      await onDone?.(result);
    } catch (e) {
      setError(errorText(e));
      onFail?.(e);
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  };
  const submit = (e?: FormEvent) => {
    e?.preventDefault();
    void run();
  };
  return { busy, error, setError, run, submit, reset: () => setError(null) };
}
