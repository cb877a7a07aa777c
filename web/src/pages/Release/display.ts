// Display forms of the release summary's free-form parts: the browser versions the run
// recorded and an audit event's details, both readable instead of raw JSON.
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

// "key: value" pairs of an event's details; text that is not a JSON object is shown as is.
export function detailPairs(json: string): [string, string][] {
  try {
    const parsed: unknown = JSON.parse(json);
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed))
      return Object.entries(parsed as Record<string, unknown>).map(([k, v]) => [k, scalar(v)]);
  } catch {
    // not JSON: shown whole below
  }
  return json && json !== "{}" ? [["", json]] : [];
}
