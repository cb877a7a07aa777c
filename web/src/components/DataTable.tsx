// A sortable table with keyboard rows: the arrow keys move the row focus, Enter opens the
// row. Sortable headers are buttons carrying aria-sort. "Copy CSV" copies what is shown,
// with cells that a spreadsheet would run as a formula neutralised.
import { useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";

export interface Column<T> {
  key: string;
  header: string;
  render?: (row: T) => ReactNode;
  // The value sorted on and copied; defaults to row[key].
  value?: (row: T) => string | number | null | undefined;
  sortable?: boolean;
  className?: string;
  // Left out on a phone (below 600 px); still copied with "Copy CSV".
  secondary?: boolean;
}

const cellClass = <T,>(c: Column<T>) => [c.className, c.secondary && "col-secondary"].filter(Boolean).join(" ") || undefined;

export interface DataTableProps<T> {
  columns: Column<T>[];
  rows: T[];
  rowKey: (row: T) => string;
  onOpen?: (row: T) => void;
  empty?: ReactNode;
  caption?: string;
  initialSort?: { key: string; dir: "asc" | "desc" };
  copyable?: boolean;
  testId?: string;
}

type Dir = "asc" | "desc";

function cellValue<T>(col: Column<T>, row: T): string | number | null | undefined {
  if (col.value) return col.value(row);
  const v = (row as Record<string, unknown>)[col.key];
  if (typeof v === "string" || typeof v === "number") return v;
  if (typeof v === "boolean") return v ? "yes" : "no";
  return v == null ? "" : JSON.stringify(v);
}

export function compareValues(a: unknown, b: unknown): number {
  if (typeof a === "number" && typeof b === "number") return a - b;
  return String(a ?? "").localeCompare(String(b ?? ""), undefined, { numeric: true });
}

// One CSV cell: quoted when needed; a leading = + - @ (or tab / CR) gets a quote mark so a
// spreadsheet shows the text instead of evaluating it.
export function csvCell(v: unknown): string {
  let s = v == null ? "" : String(v);
  if (/^[=+\-@\t\r]/.test(s)) s = `'${s}`;
  return /[",\n\r]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

export function toCsv<T>(columns: Column<T>[], rows: T[]): string {
  const lines = [columns.map((c) => csvCell(c.header)).join(",")];
  for (const r of rows) lines.push(columns.map((c) => csvCell(cellValue(c, r))).join(","));
  return lines.join("\n");
}

export function DataTable<T>(props: DataTableProps<T>) {
  const { columns, rows, rowKey, onOpen, empty, caption, copyable, testId = "data-table" } = props;
  const [sort, setSort] = useState<{ key: string; dir: Dir } | null>(props.initialSort ?? null);
  const body = useRef<HTMLTableSectionElement>(null);
  const sorted = useMemo(() => {
    if (!sort) return rows;
    const col = columns.find((c) => c.key === sort.key);
    if (!col) return rows;
    const out = [...rows].sort((a, b) => compareValues(cellValue(col, a), cellValue(col, b)));
    return sort.dir === "desc" ? out.reverse() : out;
  }, [rows, columns, sort]);

  const toggle = (key: string) =>
    setSort((s) => (s && s.key === key ? { key, dir: s.dir === "asc" ? "desc" : "asc" } : { key, dir: "asc" }));

  const onRowKey = (e: KeyboardEvent<HTMLTableRowElement>, row: T) => {
    const tr = e.currentTarget;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = (e.key === "ArrowDown" ? tr.nextElementSibling : tr.previousElementSibling) as HTMLElement | null;
      next?.focus();
    } else if (e.key === "Enter" && onOpen) {
      e.preventDefault();
      onOpen(row);
    }
  };

  return (
    // A table wider than a phone scrolls inside its frame, which can take focus so the
    // keyboard scrolls it too.
    <div className="table-wrap" data-testid={testId} tabIndex={0} role="region" aria-label={caption ?? "table"}>
      {copyable && rows.length > 0 && (
        <div className="table-tools">
          <button
            type="button"
            className="btn btn--small btn--ghost"
            onClick={() => void navigator.clipboard?.writeText(toCsv(columns, sorted))}
          >
            Copy CSV
          </button>
        </div>
      )}
      <table className="table">
        {caption && <caption className="sr-only">{caption}</caption>}
        <thead>
          <tr>
            {columns.map((c) => {
              const active = sort?.key === c.key;
              const ariaSort = active ? (sort.dir === "asc" ? "ascending" : "descending") : c.sortable ? "none" : undefined;
              return (
                <th key={c.key} scope="col" aria-sort={ariaSort} className={cellClass(c)}>
                  {c.sortable ? (
                    <button type="button" className="th-sort" onClick={() => toggle(c.key)}>
                      {c.header}
                      <span aria-hidden="true">{active ? (sort.dir === "asc" ? " ▲" : " ▼") : ""}</span>
                    </button>
                  ) : (
                    c.header
                  )}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody ref={body}>
          {sorted.length === 0 ? (
            <tr>
              <td colSpan={columns.length} className="table__empty">
                {empty ?? "Nothing to show."}
              </td>
            </tr>
          ) : (
            sorted.map((row) => (
              <tr
                key={rowKey(row)}
                tabIndex={0}
                data-testid={`${testId}-row`}
                className={onOpen ? "table__row--link" : undefined}
                onKeyDown={(e) => onRowKey(e, row)}
                onClick={onOpen ? () => onOpen(row) : undefined}
              >
                {columns.map((c) => (
                  <td key={c.key} className={cellClass(c)}>
                    {c.render ? c.render(row) : cellValue(c, row)}
                  </td>
                ))}
              </tr>
            ))
          )}
        </tbody>
      </table>
    </div>
  );
}
