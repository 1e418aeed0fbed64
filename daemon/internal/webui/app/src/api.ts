// Every request of the app goes through here: same-origin, the token travels
// in the page's cookie, and failures become the texts shown to the user.

export const unreachable = "Could not reach the daemon.";

export type Answer<T> =
  | { ok: true; status: number; data: T }
  | { ok: false; status: number; error: string; body: unknown };

// seg URL-encodes one path segment.
export const seg = encodeURIComponent;

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function capitalise(s: string): string {
  return s.charAt(0).toUpperCase() + s.slice(1);
}

// fieldLabel names a JSON pointer by its last segment: "/sandbox/networkMode"
// reads "Network mode".
export function fieldLabel(pointer: string): string {
  const last = pointer.split("/").pop() ?? "";
  const raw = last.replace(/~1/g, "/").replace(/~0/g, "~");
  return capitalise(raw.replace(/([a-z0-9])([A-Z])/g, "$1 $2").toLowerCase());
}

// errorText is the daemon's text for a failed answer, or the fallback.
export function errorText(body: unknown, fallback: string): string {
  if (!isObject(body)) return fallback;
  const fields = body.fields;
  if (isObject(fields) && Object.keys(fields).length > 0) {
    const parts = Object.entries(fields).map(([ptr, msg]) => {
      const label = fieldLabel(ptr);
      return label ? `${label}: ${String(msg)}` : String(msg);
    });
    return capitalise(parts.join("; "));
  }
  if (typeof body.error === "string" && body.error !== "") return body.error;
  return fallback;
}

export interface RequestOptions {
  body?: unknown;
  signal?: AbortSignal;
  fallback?: string;
}

// request sends one call. A thrown fetch yields "Could not reach the
// daemon." with status 0; an abort is reported the same way and callers
// that abort ignore the answer.
export async function request<T = unknown>(method: string, path: string, opts: RequestOptions = {}): Promise<Answer<T>> {
  const init: RequestInit = { method, signal: opts.signal, credentials: "same-origin" };
  if (opts.body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(opts.body);
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch {
    return { ok: false, status: 0, error: unreachable, body: null };
  }
  let body: unknown = null;
  try {
    const text = await res.text();
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  if (res.ok) return { ok: true, status: res.status, data: body as T };
  return { ok: false, status: res.status, error: errorText(body, opts.fallback ?? "Request failed."), body };
}
