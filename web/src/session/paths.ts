// Where the sign-in view sends the browser afterwards: only a path of this site, never
// another origin ("//host" or "/\host" would leave it).
export function safeNext(next: string | null | undefined): string {
  if (!next || !next.startsWith("/") || next.startsWith("//") || next.startsWith("/\\")) return "/";
  return next;
}

export function loginPath(pathWithQuery: string): string {
  return pathWithQuery === "/" || pathWithQuery === "" ? "/login" : `/login?next=${encodeURIComponent(pathWithQuery)}`;
}

// The URL of another server of this instance: same scheme and host name (so the session
// cookie carries over), its own port.
export function sameHostUrl(port: number, loc: Pick<Location, "protocol" | "hostname"> = window.location): string {
  const host = loc.hostname.includes(":") && !loc.hostname.startsWith("[") ? `[${loc.hostname}]` : loc.hostname;
  return `${loc.protocol}//${host}:${port}/`;
}
