// The charts of the analytics and release pages, drawn with Recharts in the theme's
// colours (read from the CSS variables and re-read when the theme changes). Every chart
// carries a visually hidden table with the same numbers, for screen readers.
import { useEffect, useState, type ReactNode } from "react";
import {
  Bar,
  BarChart,
  CartesianGrid,
  Cell,
  ComposedChart,
  Legend,
  Line,
  LineChart,
  Pie,
  PieChart,
  ReferenceLine,
  ResponsiveContainer,
  Tooltip,
  type LegendPayload,
  XAxis,
  YAxis,
} from "recharts";
import type { StabilityPoint } from "../api/types";
import { duration, durationTick, percent } from "./format";
import "./insights.css";

export interface ThemeColors {
  ok: string;
  bad: string;
  warn: string;
  accent: string;
  muted: string;
  border: string;
  text: string;
  raised: string;
}

function readColors(): ThemeColors {
  const css = getComputedStyle(document.documentElement);
  const v = (name: string, fallback: string) => css.getPropertyValue(name).trim() || fallback;
  return {
    ok: v("--ok", "#1d7a44"),
    bad: v("--danger", "#b3261e"),
    warn: v("--warn", "#8a6300"),
    accent: v("--accent", "#2f55c0"),
    muted: v("--text-muted", "#535a6b"),
    border: v("--border", "#d5d9e3"),
    text: v("--text", "#161922"),
    raised: v("--bg-raised", "#ffffff"),
  };
}

// The theme's colours, updated when <html data-theme> changes.
export function useThemeColors(): ThemeColors {
  const [colors, setColors] = useState(readColors);
  useEffect(() => {
    const observer = new MutationObserver(() => setColors(readColors()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    return () => observer.disconnect();
  }, []);
  return colors;
}

function tooltipStyle(c: ThemeColors) {
  return {
    contentStyle: { background: c.raised, border: `1px solid ${c.border}`, borderRadius: 8, color: c.text },
    labelStyle: { color: c.text },
  };
}

// Legends and tooltips list the series in the order the chart draws them (Recharts sorts
// them by name unless told otherwise). `names` are the series' names in drawing order.
function inDrawingOrder(names: string[]) {
  const rank = (name: unknown) => {
    const i = names.indexOf(String(name));
    return i < 0 ? names.length : i;
  };
  return {
    legend: { itemSorter: (item: LegendPayload) => rank(item.value) },
    tooltip: { itemSorter: (item: { name?: unknown }) => rank(item.name) },
  };
}

// The hidden box clips the table: a table grows to its content whatever width it is given,
// and would widen the page on a phone.
function HiddenTable({ caption, head, rows, testId }: { caption: string; head: string[]; rows: ReactNode[][]; testId?: string }) {
  return (
    <div className="sr-only">
    <table>
      <caption>{caption}</caption>
      <thead>
        <tr>
          {head.map((h) => (
            <th key={h} scope="col">
              {h}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={i} data-testid={testId}>
            {r.map((cell, j) => (
              <td key={j}>{cell}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
    </div>
  );
}

const shortDate = (d: string) => d.slice(5);

// Daily stability: stacked bars of passed and failed runs, lines of the run and test pass
// rates (fractions shown as %).
export function StabilityChart({ points, height = 240 }: { points: StabilityPoint[]; height?: number }) {
  const c = useThemeColors();
  const data = points.map((p) => ({ ...p, runPct: p.runs ? p.passRate * 100 : null, testPct: p.runs ? p.testPassRate * 100 : null }));
  const order = inDrawingOrder(["passed runs", "failed runs", "run pass rate", "test pass rate"]);
  return (
    <div className="chart" style={{ minHeight: height }} data-testid="stability-chart">
      <ResponsiveContainer width="100%" height={height}>
        <ComposedChart data={data} margin={{ top: 8, right: 8, bottom: 0, left: -16 }}>
          <CartesianGrid stroke={c.border} strokeDasharray="3 3" vertical={false} />
          <XAxis dataKey="date" tickFormatter={shortDate} stroke={c.muted} fontSize={11} minTickGap={16} />
          <YAxis yAxisId="runs" allowDecimals={false} stroke={c.muted} fontSize={11} />
          <YAxis yAxisId="pct" orientation="right" domain={[0, 100]} unit="%" stroke={c.muted} fontSize={11} width={44} />
          <Tooltip {...tooltipStyle(c)} {...order.tooltip} formatter={(v, name) => (typeof v === "number" && String(name).includes("rate") ? `${v.toFixed(0)}%` : v)} />
          <Legend wrapperStyle={{ fontSize: 12, color: c.muted }} {...order.legend} />
          <Bar yAxisId="runs" dataKey="passedRuns" name="passed runs" stackId="r" fill={c.ok} />
          <Bar yAxisId="runs" dataKey="failedRuns" name="failed runs" stackId="r" fill={c.bad} />
          <Line yAxisId="pct" dataKey="runPct" name="run pass rate" stroke={c.accent} dot={false} connectNulls strokeWidth={2} />
          <Line yAxisId="pct" dataKey="testPct" name="test pass rate" stroke={c.warn} dot={false} connectNulls strokeDasharray="5 3" strokeWidth={2} />
        </ComposedChart>
      </ResponsiveContainer>
      <HiddenTable
        caption="Runs per day"
        head={["date", "runs", "passed", "failed", "run pass rate", "test pass rate"]}
        testId="stability-point"
        rows={points.map((p) => [p.date, p.runs, p.passedRuns, p.failedRuns, percent(p.passRate), percent(p.testPassRate)])}
      />
    </div>
  );
}

export interface Series {
  key: string;
  name: string;
  color: keyof ThemeColors;
}

// The outcomes of a tally, in the order every count chart draws them.
export const TALLY_SERIES: Series[] = [
  { key: "passed", name: "passed", color: "ok" },
  { key: "failed", name: "failed", color: "bad" },
  { key: "flaky", name: "flaky", color: "warn" },
  { key: "skipped", name: "skipped", color: "muted" },
];

// Grouped (or stacked) bars of counts per category: diff totals a vs b, release runs.
export function CountBars<T extends object>({
  data,
  category,
  series,
  stacked = false,
  height = 200,
  caption,
  testId,
  onPick,
}: {
  data: T[];
  category: keyof T & string;
  series: Series[];
  stacked?: boolean;
  height?: number;
  caption: string;
  testId?: string;
  // Called with the clicked bar's data row.
  onPick?: (row: T) => void;
}) {
  const c = useThemeColors();
  const order = inDrawingOrder(series.map((s) => s.name));
  return (
    <div className="chart" style={{ minHeight: height }} data-testid={testId}>
      <ResponsiveContainer width="100%" height={height}>
        <BarChart data={data} margin={{ top: 8, right: 8, bottom: 0, left: -16 }}>
          <CartesianGrid stroke={c.border} strokeDasharray="3 3" vertical={false} />
          <XAxis dataKey={category as string} stroke={c.muted} fontSize={11} />
          <YAxis allowDecimals={false} stroke={c.muted} fontSize={11} />
          <Tooltip {...tooltipStyle(c)} {...order.tooltip} cursor={{ fill: c.border, opacity: 0.3 }} />
          <Legend wrapperStyle={{ fontSize: 12 }} {...order.legend} />
          {series.map((s) => (
            <Bar
              key={s.key}
              dataKey={s.key}
              name={s.name}
              fill={c[s.color]}
              stackId={stacked ? "s" : undefined}
              cursor={onPick ? "pointer" : undefined}
              onClick={onPick ? (entry) => onPick((entry as { payload: T }).payload) : undefined}
            />
          ))}
        </BarChart>
      </ResponsiveContainer>
      <HiddenTable
        caption={caption}
        head={[category, ...series.map((s) => s.name)]}
        rows={data.map((d) => [String((d as Record<string, unknown>)[category]), ...series.map((s) => String((d as Record<string, unknown>)[s.key] ?? 0))])}
      />
    </div>
  );
}

// A donut of parts of a whole (requirement verdicts), with its numbers beside it.
export function Donut({ slices, caption, testId }: { slices: { name: string; value: number; color: keyof ThemeColors }[]; caption: string; testId?: string }) {
  const c = useThemeColors();
  const shown = slices.filter((s) => s.value > 0);
  const order = inDrawingOrder(shown.map((s) => s.name));
  return (
    <div className="chart" style={{ minHeight: 180 }} data-testid={testId}>
      <ResponsiveContainer width="100%" height={180}>
        <PieChart>
          <Pie data={shown} dataKey="value" nameKey="name" innerRadius={48} outerRadius={72} stroke={c.raised} isAnimationActive={false}>
            {shown.map((s) => (
              <Cell key={s.name} fill={c[s.color]} />
            ))}
          </Pie>
          <Tooltip {...tooltipStyle(c)} />
          <Legend wrapperStyle={{ fontSize: 12 }} {...order.legend} />
        </PieChart>
      </ResponsiveContainer>
      <HiddenTable caption={caption} head={["part", "count"]} rows={slices.map((s) => [s.name, s.value])} />
    </div>
  );
}

// A small line of durations over runs (oldest left).
export function DurationLine({ points, height = 120 }: { points: { label: string; ms: number }[]; height?: number }) {
  const c = useThemeColors();
  return (
    <div className="chart" style={{ minHeight: height }} data-testid="duration-chart">
      <ResponsiveContainer width="100%" height={height}>
        <LineChart data={points} margin={{ top: 8, right: 8, bottom: 0, left: 0 }}>
          <CartesianGrid stroke={c.border} strokeDasharray="3 3" vertical={false} />
          <XAxis dataKey="label" stroke={c.muted} fontSize={10} minTickGap={24} />
          <YAxis stroke={c.muted} fontSize={10} tickFormatter={durationTick} width={60} />
          <Tooltip {...tooltipStyle(c)} formatter={(v) => duration(Number(v))} />
          <Line dataKey="ms" name="duration" stroke={c.accent} strokeWidth={2} dot={{ r: 2 }} isAnimationActive={false} />
        </LineChart>
      </ResponsiveContainer>
      <HiddenTable caption="Duration per run" head={["run", "duration"]} rows={points.map((p) => [p.label, duration(p.ms)])} />
    </div>
  );
}

// The q-quantile (0..1) of the values by linear interpolation; null for none.
export function quantile(values: number[], q: number): number | null {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const pos = (sorted.length - 1) * Math.min(1, Math.max(0, q));
  const lo = Math.floor(pos);
  const hi = Math.ceil(pos);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo);
}

const LINE_COLORS: (keyof ThemeColors)[] = ["accent", "warn", "ok", "bad", "muted"];

// Run durations over time, one line per workflow, with the median and p90 of all shown
// runs as reference lines. The p90 line is never below the median's: its label sits above
// it and the median's below, so the two never cover each other however close they are.
export function DurationTrend({ runs, height = 200 }: { runs: { id: string; label: string; workflow: string; ms: number }[]; height?: number }) {
  const c = useThemeColors();
  const workflows = [...new Set(runs.map((r) => r.workflow))];
  const order = inDrawingOrder(workflows);
  const data = runs.map((r) => ({ label: r.label, id: r.id, [r.workflow]: r.ms }));
  const all = runs.map((r) => r.ms);
  const median = quantile(all, 0.5);
  const p90 = quantile(all, 0.9);
  return (
    <div className="chart" style={{ minHeight: height }} data-testid="duration-trend">
      <ResponsiveContainer width="100%" height={height}>
        <LineChart data={data} margin={{ top: 8, right: 8, bottom: 0, left: 0 }}>
          <CartesianGrid stroke={c.border} strokeDasharray="3 3" vertical={false} />
          <XAxis dataKey="label" stroke={c.muted} fontSize={10} minTickGap={24} />
          <YAxis stroke={c.muted} fontSize={10} tickFormatter={durationTick} width={60} />
          <Tooltip {...tooltipStyle(c)} {...order.tooltip} formatter={(v) => duration(Number(v))} />
          <Legend wrapperStyle={{ fontSize: 12 }} {...order.legend} />
          {median != null && <ReferenceLine y={median} stroke={c.muted} strokeDasharray="4 4" label={{ value: "median", fill: c.muted, fontSize: 10, position: "insideBottomLeft" }} />}
          {p90 != null && <ReferenceLine y={p90} stroke={c.bad} strokeDasharray="2 4" label={{ value: "p90", fill: c.bad, fontSize: 10, position: "insideTopLeft" }} />}
          {workflows.map((w, i) => (
            <Line key={w} dataKey={w} name={w} stroke={c[LINE_COLORS[i % LINE_COLORS.length]]} connectNulls dot={{ r: 2 }} isAnimationActive={false} />
          ))}
        </LineChart>
      </ResponsiveContainer>
      <HiddenTable
        caption={`Run durations; median ${duration(median)}, p90 ${duration(p90)}`}
        head={["run", "workflow", "duration"]}
        rows={runs.map((r) => [r.id, r.workflow, duration(r.ms)])}
      />
    </div>
  );
}

// The CSS meter lives apart so that pages can show it without loading the chart library.
export { MeterBar } from "./MeterBar";
