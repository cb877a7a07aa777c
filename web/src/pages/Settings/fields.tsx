// Small labelled inputs the settings sections share.
import { useEffect, useState, type ReactNode } from "react";

export function TextField({ id, label, value, onChange, hint, type = "text", placeholder, children }: {
  id: string; label: string; value: string | number | null | undefined; onChange: (v: string) => void; hint?: ReactNode;
  type?: string; placeholder?: string; children?: ReactNode;
}) {
  return (
    <label className="field" htmlFor={id}>
      <span className="field__label">{label}</span>
      <input id={id} type={type} value={value ?? ""} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} data-testid={id} />
      {hint && <span className="field__hint">{hint}</span>}
      {children}
    </label>
  );
}

export const splitList = (text: string) => text.split(",").map((s) => s.trim()).filter(Boolean);

// A comma-separated list. The text is kept as typed ("REQ-, " stays while a second entry
// is typed) and only its entries go to the draft; a new value from outside (a reload)
// replaces the text.
export function ListField({ id, label, value, onChange }: { id: string; label: string; value: string[]; onChange: (v: string[]) => void }) {
  const [text, setText] = useState(value.join(", "));
  useEffect(() => {
    setText((t) => (JSON.stringify(splitList(t)) === JSON.stringify(value) ? t : value.join(", ")));
  }, [value]);
  return (
    <TextField id={id} label={label} value={text} onChange={(v) => {
      setText(v);
      onChange(splitList(v));
    }} />
  );
}

export function Check({ id, label, checked, onChange }: { id: string; label: ReactNode; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="choice" htmlFor={id}>
      <input id={id} type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} data-testid={id} />
      {label}
    </label>
  );
}

export function Select({ id, label, value, options, onChange, hint }: {
  id: string; label: string; value: string; options: (string | { value: string; label: string })[]; onChange: (v: string) => void; hint?: ReactNode;
}) {
  return (
    <label className="field" htmlFor={id}>
      <span className="field__label">{label}</span>
      <select id={id} value={value} onChange={(e) => onChange(e.target.value)} data-testid={id}>
        {options.map((o) => {
          const opt = typeof o === "string" ? { value: o, label: o } : o;
          return <option key={opt.value} value={opt.value}>{opt.label}</option>;
        })}
      </select>
      {hint && <span className="field__hint">{hint}</span>}
    </label>
  );
}

// A number input whose blank is "none" (the key left out of the saved record).
export const numberOrNone = (v: string): number | undefined => (v.trim() === "" ? undefined : Number(v));

export function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <fieldset className="settings-group">
      <legend>{title}</legend>
      {children}
    </fieldset>
  );
}

export const when = (at: string | undefined | null) => (at ? new Date(at).toLocaleString() : "");

export function TextArea({ id, label, value, onChange, rows = 3 }: { id: string; label: string; value: string; onChange: (v: string) => void; rows?: number }) {
  return (
    <label className="field" htmlFor={id}>
      <span className="field__label">{label}</span>
      <textarea id={id} className="mono" rows={rows} value={value} onChange={(e) => onChange(e.target.value)} data-testid={id} />
    </label>
  );
}
