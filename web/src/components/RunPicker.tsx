// Pickers of stored runs, newest first, each run named by its time, workflow, env, counts
// and id. A history may hold ten thousand runs, so a picker is a search field over a list
// of the first matches (every word typed must occur in the run's name), not a select of
// every run: `RunPicker` picks one run, `RunsPicker` a set of them.
import { useId, useMemo, useState, type KeyboardEvent } from "react";
import type { RunSummary } from "../api/types";
import { envLabel, localTime } from "./format";
import "./insights.css";

export function runLabel(r: RunSummary, withId = true): string {
  const wf = r.workflow_name || r.workflow || "no workflow";
  const retry = r.retry_attempt ? ` (retry ${r.retry_attempt})` : "";
  const text = `${localTime(r.timestamp)} · ${wf}${retry} · ${envLabel(r.env)} · ${r.passed}✓ ${r.failed}✗`;
  return withId ? `${text} · ${r.id}` : text;
}

// Matches shown at once; more are reached by typing more.
export const PICKER_SHOWN = 50;

// A run's name in lower case, made once per run object (the list's cache keeps the objects
// of unchanged runs across refreshes).
const SEARCH_TEXT = new WeakMap<RunSummary, string>();
function searchText(r: RunSummary): string {
  let text = SEARCH_TEXT.get(r);
  if (text === undefined) {
    text = runLabel(r).toLowerCase();
    SEARCH_TEXT.set(r, text);
  }
  return text;
}

// The runs (given oldest first) whose name holds every word of `query`, newest first: the
// first `limit` of them and how many more there are.
export function searchRuns(runs: RunSummary[], query: string, limit = PICKER_SHOWN) {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const shown: RunSummary[] = [];
  let more = 0;
  for (let i = runs.length - 1; i >= 0; i--) {
    if (words.length > 0 && !words.every((w) => searchText(runs[i]).includes(w))) continue;
    if (shown.length < limit) shown.push(runs[i]);
    else more++;
  }
  return { shown, more };
}

interface SearchListProps {
  inputId: string;
  testId: string;
  runs: RunSummary[];
  // The text the field shows while it is not being searched.
  idleText: string;
  placeholder: string;
  isPicked: (id: string) => boolean;
  onPick: (id: string) => void;
  // The list stays in the flow of the page (in a dialog) instead of floating under the field.
  inline?: boolean;
}

// The search field and its list of matches (an ARIA combobox): typing filters, the arrow
// keys move through the matches, Enter picks one, Escape closes the list.
function SearchList({ inputId, testId, runs, idleText, placeholder, isPicked, onPick, inline }: SearchListProps) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const [active, setActive] = useState(0);
  const listId = `${inputId}-list`;
  const { shown, more } = useMemo(() => (open ? searchRuns(runs, text) : { shown: [], more: 0 }), [open, runs, text]);
  const pick = (id: string) => {
    onPick(id);
    setOpen(false);
    setText("");
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (!open) setOpen(true);
      else setActive((a) => Math.max(0, Math.min(shown.length - 1, a + (e.key === "ArrowDown" ? 1 : -1))));
    } else if (e.key === "Enter" && open && shown[active]) {
      e.preventDefault();
      pick(shown[active].id);
    } else if (e.key === "Escape" && open) {
      e.preventDefault();
      setOpen(false);
      setText("");
    }
  };
  return (
    <div className={inline ? "run-picker" : "run-picker run-picker--float"}>
      <input
        id={inputId}
        data-testid={testId}
        type="search"
        role="combobox"
        autoComplete="off"
        aria-expanded={open}
        aria-controls={open && shown.length > 0 ? listId : undefined}
        aria-autocomplete="list"
        aria-activedescendant={open && shown[active] ? `${listId}-${active}` : undefined}
        value={open ? text : idleText}
        placeholder={placeholder}
        onFocus={() => {
          setOpen(true);
          setActive(0);
        }}
        onClick={() => setOpen(true)}
        onBlur={() => {
          setOpen(false);
          setText("");
        }}
        onChange={(e) => {
          setText(e.target.value);
          setActive(0);
          setOpen(true);
        }}
        onKeyDown={onKey}
      />
      {open && (
        <div className="run-picker__list" data-testid={`${testId}-options`}>
          {shown.length > 0 && (
            <ul id={listId} role="listbox" aria-label="Matching runs" className="list-plain">
              {shown.map((r, i) => (
                <li
                  key={r.id}
                  id={`${listId}-${i}`}
                  role="option"
                  aria-selected={isPicked(r.id)}
                  className={i === active ? "run-picker__option run-picker__option--active" : "run-picker__option"}
                  data-testid={`${testId}-option`}
                  data-value={r.id}
                  // Picked before the field loses focus and closes the list.
                  onMouseDown={(e) => {
                    e.preventDefault();
                    pick(r.id);
                  }}
                >
                  {runLabel(r)}
                </li>
              ))}
            </ul>
          )}
          {shown.length === 0 && <p className="run-picker__note">{text.trim() ? `No run matches “${text.trim()}”.` : "No run to pick."}</p>}
          {more > 0 && (
            <p className="run-picker__note" data-testid={`${testId}-more`}>
              {more} more {more === 1 ? "run matches" : "runs match"}: type more of a time, workflow, env or id to narrow the list.
            </p>
          )}
        </div>
      )}
    </div>
  );
}

export interface RunPickerProps {
  label: string;
  runs: RunSummary[];
  value: string;
  onChange: (id: string) => void;
  testId: string;
  placeholder?: string;
}

export function RunPicker({ label, runs, value, onChange, testId, placeholder = "Pick a run…" }: RunPickerProps) {
  const picked = useMemo(() => runs.find((r) => r.id === value), [runs, value]);
  return (
    <div className="field">
      <label className="field__label" htmlFor={testId}>
        {label}
      </label>
      <div className="row run-picker__row">
        <SearchList
          inputId={testId}
          testId={testId}
          runs={runs}
          idleText={picked ? runLabel(picked) : value}
          placeholder={`${placeholder} (type to search)`}
          isPicked={(id) => id === value}
          onPick={onChange}
        />
        {value && (
          <button type="button" className="btn btn--small btn--ghost" onClick={() => onChange("")} data-testid={`${testId}-clear`} aria-label={`Clear ${label}`}>
            Clear
          </button>
        )}
      </div>
    </div>
  );
}

export interface RunsPickerProps {
  label: string;
  runs: RunSummary[];
  value: string[];
  onChange: (ids: string[]) => void;
  testId: string;
}

// A set of runs: the picked ones listed with a remove button each, and a search field that
// adds one more.
export function RunsPicker({ label, runs, value, onChange, testId }: RunsPickerProps) {
  const inputId = useId();
  const byId = useMemo(() => new Map(runs.map((r) => [r.id, r])), [runs]);
  return (
    <div className="field">
      <label className="field__label" htmlFor={inputId}>
        {label}
      </label>
      {value.length > 0 && (
        <ul className="list-plain run-picker__picked" data-testid={`${testId}-picked`}>
          {value.map((id) => {
            const r = byId.get(id);
            return (
              <li key={id} className="row" data-value={id}>
                <span className="grow truncate">{r ? runLabel(r) : id}</span>
                <button type="button" className="btn btn--small btn--ghost" onClick={() => onChange(value.filter((x) => x !== id))} aria-label={`Remove ${id}`}>
                  Remove
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <SearchList
        inputId={inputId}
        testId={testId}
        runs={runs}
        idleText=""
        placeholder="Search for a run to add…"
        isPicked={(id) => value.includes(id)}
        onPick={(id) => onChange(value.includes(id) ? value.filter((x) => x !== id) : [...value, id])}
        inline
      />
    </div>
  );
}
