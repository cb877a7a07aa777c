// Filters kept in the query string, so a reload, back/forward and a shared link restore
// them. A text field updates the URL as it is typed (replacing the history entry); a
// select or a date ("YYYY-MM-DD") pushes one. "/" anywhere outside a field focuses the first text field.
import { useEffect, useRef } from "react";
import { putParam, useQueryParams } from "./useQueryParams";

export interface FilterField {
  name: string;
  label: string;
  type?: "text" | "select" | "date";
  options?: { value: string; label: string }[];
  placeholder?: string;
  // The label of the empty choice of a select ("All" unless given).
  allLabel?: string;
}

export function FilterBar({ fields, testId = "filter-bar" }: { fields: FilterField[]; testId?: string }) {
  const [params, change] = useQueryParams();
  const firstText = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null;
      if (e.key !== "/" || !t || ["INPUT", "TEXTAREA", "SELECT"].includes(t.tagName) || t.isContentEditable) return;
      e.preventDefault();
      firstText.current?.focus();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const set = (name: string, value: string, replace: boolean) =>
    change((next) => putParam(next, name, value), { replace });

  let textSeen = false;
  return (
    <div className="filter-bar" role="search" data-testid={testId}>
      {fields.map((f) => {
        const id = `filter-${f.name}`;
        const value = params.get(f.name) ?? "";
        if (f.type === "select") {
          return (
            <label key={f.name} className="field field--inline" htmlFor={id}>
              <span className="field__label">{f.label}</span>
              <select id={id} value={value} onChange={(e) => set(f.name, e.target.value, false)} data-testid={id}>
                <option value="">{f.allLabel ?? "All"}</option>
                {(f.options ?? []).map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.label}
                  </option>
                ))}
              </select>
            </label>
          );
        }
        if (f.type === "date") {
          return (
            <label key={f.name} className="field field--inline" htmlFor={id}>
              <span className="field__label">{f.label}</span>
              <input id={id} type="date" value={value} onChange={(e) => set(f.name, e.target.value, false)} data-testid={id} />
            </label>
          );
        }
        const isFirst = !textSeen;
        textSeen = true;
        return (
          <label key={f.name} className="field field--inline" htmlFor={id}>
            <span className="field__label">{f.label}</span>
            <input
              id={id}
              ref={isFirst ? firstText : undefined}
              type="search"
              value={value}
              placeholder={f.placeholder}
              onChange={(e) => set(f.name, e.target.value, true)}
              data-testid={id}
            />
          </label>
        );
      })}
      {fields.some((f) => params.get(f.name)) && (
        <button
          type="button"
          className="btn btn--ghost btn--small"
          onClick={() => change((next) => fields.forEach((f) => next.delete(f.name)))}
        >
          Clear filters
        </button>
      )}
    </div>
  );
}
