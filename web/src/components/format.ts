// Display forms shared by every page: times in local time (the UTC text goes in a
// tooltip), human durations and countdowns, and rates given as fractions 0..1.

// One formatter for every call: toLocaleString with options builds a new one each time,
// which a list of ten thousand runs pays for ten thousand times.
const LOCAL_TIME = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });

export function localTime(iso: string | null | undefined): string {
  if (!iso) return "—";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return LOCAL_TIME.format(d);
}

// Chart labels for points in time: the day alone while every point has a day of its own,
// day and local time once two points share a day (else they would all read the same).
export function pointLabels(isos: string[]): string[] {
  const day = (iso: string) => iso.slice(5, 10);
  if (new Set(isos.map(day)).size === isos.length) return isos.map(day);
  return isos.map((iso) => {
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return iso;
    return `${day(iso)} ${d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" })}`;
  });
}

export function utcTitle(iso: string | null | undefined): string | undefined {
  if (!iso) return undefined;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : `${d.toISOString().replace("T", " ").slice(0, 19)} UTC`;
}

// "just now", "40 min ago", "3 h ago", "4 d ago"; nothing for a time it cannot read (the
// time itself is shown beside it).
export function relativeTime(iso: string | null | undefined, now = Date.now()): string {
  if (!iso) return "—";
  const t = new Date(iso).getTime();
  if (Number.isNaN(t)) return "";
  const s = Math.round((now - t) / 1000);
  if (s < 60) return "just now";
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min ago`;
  const h = Math.round(m / 60);
  if (h < 48) return `${h} h ago`;
  return `${Math.round(h / 24)} d ago`;
}

// "850 ms", "42 s", "1 m 23 s", "2 h 5 m".
export function duration(ms: number | null | undefined): string {
  if (ms == null || !Number.isFinite(ms) || ms < 0) return "—";
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const total = Math.round(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h} h ${m} m`;
  if (m > 0) return `${m} m ${s} s`;
  return `${s} s`;
}

// An axis tick of a duration: under a minute the tick's own seconds ("4.5 s", "1.25 s"),
// since neighbouring ticks rounded to whole seconds would read alike.
export function durationTick(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0 || ms >= 60_000) return duration(ms);
  if (ms < 1000) return `${Math.round(ms)} ms`;
  return `${Number((ms / 1000).toFixed(2))} s`;
}

// "4:07" for a countdown of seconds.
export function countdown(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// A fraction 0..1 as a percentage; null (nothing but skipped results) as a dash.
export function percent(rate: number | null | undefined, digits = 0): string {
  if (rate == null || !Number.isFinite(rate)) return "—";
  return `${(rate * 100).toFixed(digits)}%`;
}

// The default env ("" on the server) as the pickers name it.
export const DEFAULT_ENV_LABEL = "(default)";
export const envLabel = (env: string | null | undefined) => (env ? env : DEFAULT_ENV_LABEL);

// The filter value that selects runs without an env.
export const DEFAULT_ENV_FILTER = "__default__";
