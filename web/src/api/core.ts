// The one fetch wrapper every API function goes through. It reads the server's answer
// shapes, so callers get either the decoded success body or an ApiError that carries the
// server's own text:
//   {"error": msg}                      any status
//   {"success": false, "message": msg}  rule refusals, often with status 200
//   {"ok": false, "message": msg}       connection tests, often with status 200
//   {"message": msg}                    with a 4xx/5xx status
//   plain text                          with a 4xx/5xx status
// A network failure (nothing answered) is an ApiError with status 0 and `offline` set.
//
// Session-wide outcomes are also announced to the app (see onSessionEvent): a 401 while
// signed in, a 403 "No access to this project." and a server that stopped answering.

export const NO_ACCESS_TEXT = "No access to this project.";

export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;
  readonly offline: boolean;

  constructor(message: string, status: number, body: unknown = null, offline = false) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
    this.offline = offline;
  }

  get unauthorized(): boolean {
    return this.status === 401;
  }

  get noAccess(): boolean {
    return this.status === 403 && this.message === NO_ACCESS_TEXT;
  }
}

export type SessionEvent = "unauthorized" | "no-access" | "offline" | "online";
type Listener = (event: SessionEvent) => void;
const listeners = new Set<Listener>();

// Subscribes to session-wide outcomes; returns the unsubscribe function.
export function onSessionEvent(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

function emit(event: SessionEvent): void {
  for (const l of [...listeners]) l(event);
}

// Something other than a request found the server away (a page's code that could not be
// fetched): the banner shows, and the next answered request says "online".
export function reportOffline(): void {
  wasOffline = true;
  emit("offline");
}

export type Query = Record<string, string | number | boolean | null | undefined>;

export interface RequestOptions {
  query?: Query;
  // A JSON object body; POST and PUT without one send "{}", since strict readers refuse a
  // request without a JSON body.
  body?: unknown;
  headers?: Record<string, string>;
  // Keeps a 401 from being announced (the sign-in call and the first "who am I").
  quiet401?: boolean;
  // Reads a 2xx body with success:false / ok:false as a normal answer, not as an error.
  acceptRefusal?: boolean;
  // "text" returns the body as text.
  as?: "json" | "text";
  signal?: AbortSignal;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// The server's own text in a decoded body, or null when the body carries none.
export function serverText(body: unknown): string | null {
  if (typeof body === "string") return body.trim() === "" ? null : body;
  if (!isRecord(body)) return null;
  for (const key of ["error", "message"]) {
    const v = body[key];
    if (typeof v === "string" && v !== "") return v;
  }
  return null;
}

// True for a 2xx body that is a refusal in disguise.
export function isRefusal(body: unknown): boolean {
  return isRecord(body) && (body.success === false || body.ok === false);
}

export function buildUrl(path: string, query?: Query): string {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined || v === null || v === "") continue;
    params.set(k, String(v));
  }
  const qs = params.toString();
  return qs ? `${path}?${qs}` : path;
}

async function readBody(res: Response): Promise<unknown> {
  const text = await res.text();
  if (text === "") return null;
  const type = res.headers.get("content-type") ?? "";
  if (type.includes("json") || /^[[{]/.test(text.trim())) {
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }
  return text;
}

let wasOffline = false;

export async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json", ...opts.headers };
  let body: string | undefined;
  if (opts.body !== undefined || method === "POST" || method === "PUT") {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(opts.body ?? {});
  }
  let res: Response;
  try {
    res = await fetch(buildUrl(path, opts.query), {
      method,
      headers,
      body,
      credentials: "same-origin",
      signal: opts.signal,
    });
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") throw e;
    wasOffline = true;
    emit("offline");
    throw new ApiError("The server does not answer.", 0, null, true);
  }
  if (wasOffline) {
    wasOffline = false;
    emit("online");
  }
  const decoded = opts.as === "text" ? await res.text() : await readBody(res);
  if (!res.ok) {
    const message = serverText(decoded) ?? `${res.status} ${res.statusText}`.trim();
    const err = new ApiError(message, res.status, decoded);
    if (err.unauthorized && !opts.quiet401) emit("unauthorized");
    if (err.noAccess) emit("no-access");
    throw err;
  }
  if (!opts.acceptRefusal && isRefusal(decoded)) {
    throw new ApiError(serverText(decoded) ?? "The server refused the request.", res.status, decoded);
  }
  return decoded as T;
}

export const api = {
  get: <T>(path: string, opts?: RequestOptions) => request<T>("GET", path, opts),
  post: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>("POST", path, { ...opts, body }),
  put: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>("PUT", path, { ...opts, body }),
  del: <T>(path: string, opts?: RequestOptions) => request<T>("DELETE", path, opts),
};

// A path segment taken from data (a run id, a user name), encoded once here.
export function seg(value: string): string {
  return encodeURIComponent(value);
}
