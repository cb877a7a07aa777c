// One settings section as a form over a whole object: it loads the object, lets the page
// edit a draft of it, and saves the draft whole (the server resets what a body leaves
// out). "Test" sends the same draft to a test route. The save's refusal is the server's
// own text: shown at a field when the page maps it to one, else above the buttons; a
// 500/503 answer (settings set aside or unwritable) is a blocking banner. A draft that
// differs from the loaded object asks before the page is left.
import "./admin.css";
import { useEffect, useState, type FormEvent, type ReactNode } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ApiError } from "../api/core";
import type { MessageResult, TestResult } from "../api/types";
import { CopyableError, errorText } from "./CopyableError";
import { guardHistory } from "./leaveGuard";
import { Spinner } from "./Spinner";
import { useToast } from "./Toast";

export interface SettingsFormOptions<T> {
  queryKey: readonly unknown[];
  load: () => Promise<T>;
  save: (draft: T) => Promise<MessageResult | { message?: string }>;
  // Turns the loaded answer into the editable draft (fills a null answer with defaults).
  toDraft?: (loaded: T) => T;
  // The field a refusal text belongs to, or null for the form as a whole.
  fieldOf?: (message: string) => string | null;
}

export interface SettingsFormState<T> {
  draft: T | undefined;
  loaded: T | undefined;
  set: (patch: Partial<T>) => void;
  update: (fn: (d: T) => T) => void;
  dirty: boolean;
  fieldError: (field: string) => string | null;
  frame: { load: ReturnType<typeof useQuery<T>>; save: ReturnType<typeof useMutation<unknown, Error, void>>; formError: string | null; saved: string | null; dirty: boolean };
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export function useSettingsForm<T>(opts: SettingsFormOptions<T>): SettingsFormState<T> {
  const client = useQueryClient();
  const toast = useToast();
  const load = useQuery<T>({ queryKey: opts.queryKey, queryFn: opts.load, retry: false, refetchOnWindowFocus: false });
  const [draft, setDraft] = useState<T | undefined>(undefined);
  const [base, setBase] = useState<T | undefined>(undefined);
  const [saved, setSaved] = useState<string | null>(null);
  useEffect(() => {
    if (load.data === undefined) return;
    const d = opts.toDraft ? opts.toDraft(load.data) : load.data;
    setDraft(structuredClone(d));
    setBase(structuredClone(d));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [load.data]);
  const save = useMutation<unknown, Error, void>({
    mutationFn: async () => {
      setSaved(null);
      return opts.save(draft as T);
    },
    onSuccess: async (answer) => {
      // What was sent is what the server holds now, until the reload says more.
      setBase(structuredClone(draft));
      const text = (answer as { message?: string } | undefined)?.message ?? "Saved.";
      setSaved(text);
      toast(text);
      await client.invalidateQueries({ queryKey: opts.queryKey });
    },
  });
  const dirty = draft !== undefined && base !== undefined && !same(draft, base);
  useEffect(() => (dirty ? guardHistory() : undefined), [dirty]);
  const message = save.error ? errorText(save.error) : null;
  const failedHard = save.error instanceof ApiError && save.error.status >= 500;
  const field = message && opts.fieldOf && !failedHard ? opts.fieldOf(message) : null;
  return {
    draft,
    loaded: load.data,
    set: (patch) => setDraft((d) => (d === undefined ? d : { ...d, ...patch })),
    update: (fn) => setDraft((d) => (d === undefined ? d : fn(d))),
    dirty,
    fieldError: (name) => (field === name ? message : null),
    frame: { load, save, formError: field ? null : message, saved, dirty },
  };
}

// The text of a refusal shown under the field it belongs to.
export function FieldError({ message, testId }: { message: string | null; testId?: string }) {
  if (!message) return null;
  return (
    <span className="field__hint field__hint--bad" role="alert" data-testid={testId}>
      {message}
    </span>
  );
}

export interface SettingsFormProps<T> {
  form: SettingsFormState<T>;
  title: string;
  description?: ReactNode;
  children: (draft: T) => ReactNode;
  // A test route fed with the draft; its {ok, message} answer is shown as it is.
  test?: { label?: string; run: (draft: T) => Promise<TestResult | { success: boolean; message?: string }> };
  extra?: ReactNode;
  testId: string;
  saveLabel?: string;
  readOnly?: boolean;
}

export function SettingsForm<T>({ form, title, description, children, test, extra, testId, saveLabel = "Save", readOnly }: SettingsFormProps<T>) {
  const { load, save, formError, saved, dirty } = form.frame;
  const tester = useMutation({ mutationFn: () => test!.run(form.draft as T) });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate();
  };
  if (load.isPending) return <Spinner label={`Loading ${title.toLowerCase()}…`} testId={`${testId}-loading`} />;
  if (load.error) return <CopyableError message={errorText(load.error)} retry={() => void load.refetch()} testId={`${testId}-load-error`} />;
  if (form.draft === undefined) return <Spinner />;
  const blocking = save.error instanceof ApiError && save.error.status >= 500;
  const testAnswer = tester.data as (TestResult & { success?: boolean }) | undefined;
  const testOk = testAnswer ? (testAnswer.ok ?? testAnswer.success) : undefined;
  return (
    <form className="card settings-form" onSubmit={submit} data-testid={testId} data-dirty={dirty ? "true" : "false"} aria-labelledby={`${testId}-title`}>
      <header className="settings-form__head">
        <h2 id={`${testId}-title`}>{title}</h2>
        {description && <div className="muted">{description}</div>}
      </header>
      {blocking && formError && (
        <div className="banner banner--down" role="alert" data-testid={`${testId}-blocking`}>
          The settings could not be saved: {formError}
        </div>
      )}
      <fieldset className="plain-fieldset form" disabled={save.isPending || readOnly}>
        {children(form.draft)}
      </fieldset>
      {extra}
      {!blocking && <CopyableError message={formError} testId={`${testId}-error`} />}
      {testAnswer && (
        <div className={testOk ? "notice notice--ok" : "notice notice--error"} role="status" data-ok={testOk ? "true" : "false"} data-testid={`${testId}-test-result`}>
          <pre className="settings-form__pre">{testAnswer.message ?? (testOk ? "ok" : "failed")}</pre>
        </div>
      )}
      {tester.error && <CopyableError message={errorText(tester.error)} testId={`${testId}-test-error`} />}
      {saved && !dirty && !save.isPending && (
        <p className="notice notice--ok" role="status" data-testid={`${testId}-saved`}>{saved}</p>
      )}
      {!readOnly && (
        <div className="row row--end">
          {dirty && <span className="muted" data-testid={`${testId}-dirty`}>Unsaved changes</span>}
          {test && (
            <button type="button" className="btn" onClick={() => tester.mutate()} disabled={tester.isPending} data-testid={`${testId}-test`}>
              {tester.isPending ? "Testing…" : (test.label ?? "Test")}
            </button>
          )}
          <button type="submit" className="btn btn--primary" disabled={save.isPending} data-testid={`${testId}-save`}>
            {save.isPending ? "Saving…" : saveLabel}
          </button>
        </div>
      )}
    </form>
  );
}
