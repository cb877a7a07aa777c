// A horizontal bar drawn in CSS, for ranked lists (flake rate, error counts, streaks).
import "./insights.css";

export function MeterBar({ value, max, tone = "accent", label }: { value: number; max: number; tone?: "ok" | "bad" | "warn" | "accent"; label: string }) {
  const pct = max > 0 ? Math.max(2, Math.min(100, (value / max) * 100)) : 0;
  const color = { ok: "var(--ok)", bad: "var(--danger)", warn: "var(--warn)", accent: "var(--accent)" }[tone];
  return (
    <span className="meter" role="img" aria-label={label}>
      <span className="meter__fill" style={{ width: `${pct}%`, background: color }} />
    </span>
  );
}
