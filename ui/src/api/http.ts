// The JSON request helper and the one error record every failure becomes.
export interface ClientError {
  message: string;
  code: string;
  type: string;
  failureClass: string;
  phase: string;
  messageKey: string;
  retryMode: string;
  retryable: boolean;
  retryAfterMs: number;
  attempt: number;
  maxAttempts: number;
  sideEffectState: string;
  partialOutput: boolean;
  runId: string;
  intentId: string;
  requestId: string;
  detail: string;
}

export class ApiError extends Error {
  constructor(
    public info: ClientError,
    public status = 0,
  ) {
    super(info.message);
  }
}

export const DEFAULT_TIMEOUT_MS = 15000;

export function clientError(partial: Partial<ClientError> & { message: string }): ClientError {
  return {
    code: "",
    type: "",
    failureClass: "",
    phase: "",
    messageKey: "",
    retryMode: "",
    retryable: false,
    retryAfterMs: 0,
    attempt: 0,
    maxAttempts: 0,
    sideEffectState: "",
    partialOutput: false,
    runId: "",
    intentId: "",
    requestId: "",
    detail: "",
    ...partial,
  };
}

const str = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function errorFromBody(status: number, statusText: string, body: unknown, headers?: Headers): ClientError {
  const b = (body && typeof body === "object" ? body : {}) as Record<string, unknown>;
  const e = b.error;
  const d = (e && typeof e === "object" ? e : {}) as Record<string, unknown>;
  let message = str(d.message) || str(e) || str(b.message);
  if (!message) message = `${status} ${statusText}`.trim();
  let retryAfterMs = num(d.retryAfterMs) || num(b.retryAfterMs);
  if (!retryAfterMs && headers) {
    const ra = Number(headers.get("Retry-After"));
    if (Number.isFinite(ra) && ra > 0) retryAfterMs = ra * 1000;
  }
  return clientError({
    message,
    code: str(d.code) || str(b.code),
    type: str(d.type),
    failureClass: str(d.failureClass),
    phase: str(d.phase),
    messageKey: str(d.messageKey),
    retryMode: str(d.retryMode),
    retryable: d.retryable === true,
    retryAfterMs,
    attempt: num(d.attempt),
    maxAttempts: num(d.maxAttempts),
    sideEffectState: str(d.sideEffectState),
    partialOutput: d.partialOutput === true,
    runId: str(d.runId),
    intentId: str(d.intentId),
    requestId: str(d.requestId),
    detail: str(d.detail),
  });
}

export interface RequestOptions {
  body?: unknown;
  headers?: Record<string, string>;
  /** 0 waits without a limit. */
  timeoutMs?: number;
}

type Method = "GET" | "POST" | "PUT" | "PATCH" | "DELETE" | "HEAD";

export async function request<T = unknown>(method: Method, path: string, opts: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json", ...opts.headers };
  let body: string | undefined;
  // The server wants a JSON body on every changing request made without a token.
  if (method !== "GET" && method !== "HEAD") {
    body = JSON.stringify(opts.body === undefined ? {} : opts.body);
    headers["Content-Type"] = "application/json";
  }
  const timeout = opts.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  const ctl = new AbortController();
  let timedOut = false;
  const timer = timeout > 0 ? setTimeout(() => ((timedOut = true), ctl.abort()), timeout) : undefined;
  let res: Response;
  try {
    res = await fetch(path, { method, headers, body, signal: ctl.signal, credentials: "same-origin" });
  } catch (err) {
    clearTimeout(timer);
    if (timedOut) {
      throw new ApiError(clientError({ message: "request timed out", code: "request_timeout", type: "timeout_error" }));
    }
    throw new ApiError(clientError({ message: String((err as Error)?.message || err), code: "network_error" }));
  }
  let text = "";
  try {
    text = method === "HEAD" ? "" : await res.text();
  } catch (err) {
    clearTimeout(timer);
    if (timedOut) {
      throw new ApiError(clientError({ message: "request timed out", code: "request_timeout", type: "timeout_error" }));
    }
    throw new ApiError(clientError({ message: String((err as Error)?.message || err), code: "network_error" }));
  }
  clearTimeout(timer);
  let parsed: unknown = null;
  if (text.trim() !== "") {
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = res.ok ? text : { message: text.trim() };
    }
  }
  if (!res.ok) throw new ApiError(errorFromBody(res.status, res.statusText, parsed, res.headers), res.status);
  return parsed as T;
}

export const api = {
  get: <T = unknown>(p: string, o?: RequestOptions) => request<T>("GET", p, o),
  post: <T = unknown>(p: string, body?: unknown, o?: RequestOptions) => request<T>("POST", p, { ...o, body }),
  put: <T = unknown>(p: string, body?: unknown, o?: RequestOptions) => request<T>("PUT", p, { ...o, body }),
  patch: <T = unknown>(p: string, body?: unknown, o?: RequestOptions) => request<T>("PATCH", p, { ...o, body }),
  del: <T = unknown>(p: string, body?: unknown, o?: RequestOptions) => request<T>("DELETE", p, { ...o, body }),
};

export function errorMessage(err: unknown): string {
  if (err instanceof ApiError) return err.info.message;
  return String((err as Error)?.message || err);
}

export function enc(s: string): string {
  return encodeURIComponent(s);
}

export function randomKey(prefix: string): string {
  try {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  } catch {
    /* fall through */
  }
  const hex = Array.from({ length: 8 }, () => Math.floor(Math.random() * 16).toString(16)).join("");
  return `${prefix}${Date.now()}-${hex}`;
}
