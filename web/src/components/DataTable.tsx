// A sortable table with keyboard rows: the arrow keys move the row focus, Enter opens the
// row. Sortable headers are buttons carrying aria-sort. "Copy CSV" copies what is shown,
// with cells that a spreadsheet would run as a formula neutralised. A `virtual` table
// scrolls inside its frame under a sticky header and puts only the rows in view (and a
// margin around them) in the page, so ten thousand rows cost what fifty do.
import { useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";

export interface Column<T> {
  key: string;
  header: string;
  render?: (row: T) => ReactNode;
  // The value sorted on and copied; defaults to row[key].
  value?: (row: T) => string | number | null | undefined;
  sortable?: boolean;
  className?: string;
  // How long the column holds as the table narrows: 1 always (what names the row, its
  // result, its actions), 2 down to 600 px, 3 (file, project, secondary figures) down to
  // 900 px. Every column is still copied with "Copy CSV". Unset, it is 1.
  priority?: 1 | 2 | 3;
}

export interface SortState {
  key: string;
  dir: "asc" | "desc";
}

const cellClass = <T,>(c: Column<T>) => [c.className, (c.priority ?? 1) > 1 && `col-p${c.priority}`].filter(Boolean).join(" ") || undefined;

export interface DataTableProps<T> {
  columns: Column<T>[];
  rows: T[];
  rowKey: (row: T) => string;
  onOpen?: (row: T) => void;
  empty?: ReactNode;
  caption?: string;
  initialSort?: SortState;
  // Given onSortChange, the sort is the caller's (kept in the address, say): `sort` is
  // shown and a header click asks for the next one.
  sort?: SortState | null;
  onSortChange?: (sort: SortState) => void;
  copyable?: boolean;
  testId?: string;
  virtual?: boolean;
}

// Rows kept in the page above and below the ones in view, and the row count from which a
// virtual table starts leaving rows out.
const OVERSCAN = 12;
const VIRTUAL_FROM = 80;

// The slice of rows to put in the page for a frame scrolled to `top` showing `height`
// pixels, with rows about `rowHeight` high.
export function rowWindow(count: number, top: number, height: number, rowHeight: number): { start: number; end: number } {
  const h = Math.max(1, rowHeight);
  const start = Math.max(0, Math.floor(top / h) - OVERSCAN);
  const end = Math.min(count, Math.ceil((top + Math.max(height, h)) / h) + OVERSCAN);
  return { start: Math.min(start, end), end };
}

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
  const { columns, rows, rowKey, onOpen, empty, caption, copyable, testId = "data-table", virtual } = props;
  const [ownSort, setOwnSort] = useState<SortState | null>(props.initialSort ?? null);
  const sort = props.onSortChange ? (props.sort ?? null) : ownSort;
  const body = useRef<HTMLTableSectionElement>(null);
  const sorted = useMemo(() => {
    if (!sort) return rows;
    const col = columns.find((c) => c.key === sort.key);
    if (!col) return rows;
    const out = [...rows].sort((a, b) => compareValues(cellValue(col, a), cellValue(col, b)));
    return sort.dir === "desc" ? out.reverse() : out;
  }, [rows, columns, sort]);

  const frame = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800, rowHeight: 44 });
  const windowed = !!virtual && sorted.length > VIRTUAL_FROM;
  const pending = useRef(0);
  const onScroll = () => {
    if (!windowed || pending.current) return;
    pending.current = requestAnimationFrame(() => {
      pending.current = 0;
      const el = frame.current;
      if (el) setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { ...v, top: el.scrollTop, height: el.clientHeight }));
    });
  };
  const { start, end } = windowed ? rowWindow(sorted.length, view.top, view.height, view.rowHeight) : { start: 0, end: sorted.length };
  // The rows' height is measured from those in the page (they all have one line of cells,
  // but a phone's may wrap), so the spacers stand for the rows left out. The effect runs
  // again whenever other rows are drawn, so it settles once the measure holds.
  useLayoutEffect(() => {
    if (!windowed || !body.current || !frame.current) return;
    const shown = body.current.querySelectorAll<HTMLElement>("tr[data-row]");
    if (shown.length === 0) return;
    const rowHeight = (shown[shown.length - 1].offsetTop + shown[shown.length - 1].offsetHeight - shown[0].offsetTop) / shown.length;
    const { clientHeight: height, scrollTop: top } = frame.current;
    // A table out of the layout (hidden) has no height to go by.
    if (!(rowHeight > 0)) return;
    // Fewer rows may have moved the frame's scroll position without a scroll event.
    setView((v) => (Math.abs(v.rowHeight - rowHeight) > 0.5 || v.height !== height || v.top !== top ? { rowHeight, height, top } : v));
  }, [windowed, start, end, sorted]);
  const spacer = (n: number, key: string) =>
    n > 0 ? (
      <tr key={key} aria-hidden="true" className="table__spacer">
        <td colSpan={columns.length} style={{ height: n * view.rowHeight, padding: 0, border: 0 }} />
      </tr>
    ) : null;

  const toggle = (key: string) => {
    const next: SortState = sort && sort.key === key ? { key, dir: sort.dir === "asc" ? "desc" : "asc" } : { key, dir: "asc" };
    if (props.onSortChange) props.onSortChange(next);
    else setOwnSort(next);
  };

  const onRowKey = (e: KeyboardEvent<HTMLTableRowElement>, row: T) => {
    const tr = e.currentTarget;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = (e.key === "ArrowDown" ? tr.nextElementSibling : tr.previousElementSibling) as HTMLElement | null;
      if (next?.hasAttribute("data-row")) next.focus();
    } else if (e.key === "Enter" && onOpen) {
      e.preventDefault();
      onOpen(row);
    }
  };

  return (
    // A table wider than a phone scrolls inside its frame, which can take focus so the
    // keyboard scrolls it too.
    <div
      className={virtual ? "table-wrap table-wrap--scroll" : "table-wrap"}
      data-testid={testId}
      tabIndex={0}
      role="region"
      aria-label={caption ?? "table"}
      ref={frame}
      onScroll={virtual ? onScroll : undefined}
    >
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
      <table className="table" aria-rowcount={windowed ? sorted.length + 1 : undefined}>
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
            [
              spacer(start, "above"),
              ...sorted.slice(start, end).map((row, i) => (
                <tr
                  key={rowKey(row)}
                  data-row=""
                  aria-rowindex={windowed ? start + i + 2 : undefined}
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
              )),
              spacer(sorted.length - end, "below"),
            ]
          )}
        </tbody>
      </table>
    </div>
  );
}
