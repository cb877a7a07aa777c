// Display forms of the release summary's free-form parts: the browser versions the run
// recorded and an audit event's details, both readable instead of raw JSON.
import { envLabel } from "../../components/format";

const scalar = (v: unknown) => (typeof v === "string" ? v : JSON.stringify(v));

export function browsersText(v: unknown): string {
  if (v == null) return "unknown";
  if (Array.isArray(v)) {
    if (v.length === 0) return "none recorded";
    return v
      .map((b) => {
        if (b && typeof b === "object") {
          const o = b as Record<string, unknown>;
          const name = o.name ?? o.browser ?? o.title;
          if (name != null) return [name, o.version].filter((x) => x != null).map(scalar).join(" ");
        }
        return scalar(b);
      })
      .join(", ");
  }
  if (typeof v === "object") {
    const entries = Object.entries(v as Record<string, unknown>);
    return entries.length === 0 ? "none recorded" : entries.map(([k, x]) => `${k} ${scalar(x)}`).join(", ");
  }
  return scalar(v);
}

// A detail value in words: lists as their items, objects as "key: value" pairs, nested
// ones alike, and an empty text said as such rather than left blank.
function readable(v: unknown): string {
  if (v == null) return "—";
  if (typeof v === "string") return v === "" ? "(empty)" : v;
  if (Array.isArray(v)) return v.length === 0 ? "none" : v.map(readable).join(", ");
  if (typeof v === "object") {
    const entries = Object.entries(v as Record<string, unknown>);
    return entries.length === 0 ? "none" : entries.map(([k, x]) => `${k}: ${readable(x)}`).join(", ");
  }
  return String(v);
}

// "key: value" pairs of an event's details; text that is not a JSON object is shown as is.
// The env is named as the pickers name it, the default env included.
export function detailPairs(json: string): [string, string][] {
  try {
    const parsed: unknown = JSON.parse(json);
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed))
      return Object.entries(parsed as Record<string, unknown>).map(([k, v]) => [k, k === "env" && typeof v === "string" ? envLabel(v) : readable(v)]);
  } catch {
    // not JSON: shown whole below
  }
  return json && json !== "{}" ? [["", json]] : [];
}
