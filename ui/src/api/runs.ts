// Submitting a run: one idempotency key across at most three attempts, and the wait for its end.
import { ApiError, api, clientError, enc, randomKey, type ClientError } from "./http";

export const MAX_ATTEMPTS = 3;

export function retryableSubmission(e: ClientError): boolean {
  if (["request_timeout", "network_error", "submission_unknown"].includes(e.code)) return true;
  if (e.type === "timeout_error") return true;
  return e.retryable && (e.failureClass === "transport" || e.failureClass === "transient");
}

export function backoffMs(attempt: number, retryAfterMs: number): number {
  return Math.max(retryAfterMs, Math.min(4000, 500 * 2 ** (attempt - 1)));
}

export function submissionUnknown(message: string, runId = "", intentId = ""): ApiError {
  return new ApiError(
    clientError({
      message,
      code: "submission_unknown",
      type: "transport_error",
      failureClass: "transport",
      phase: "transport",
      retryMode: "reconcile",
      retryable: true,
      runId,
      intentId,
    }),
  );
}

export interface SubmitReply {
  sessionId: string;
  runId?: string;
  intentId?: string;
  status?: string;
  attempt?: number;
  idempotent?: boolean;
  command?: boolean;
  message?: string;
  error?: boolean;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function submitWithRetries(
  path: string,
  body: unknown,
  unknownText: string,
  keyPrefix = "webui-run-",
): Promise<SubmitReply> {
  const key = randomKey(keyPrefix);
  let last: ClientError | null = null;
  for (let attempt = 1; attempt <= MAX_ATTEMPTS; attempt++) {
    try {
      return await api.post<SubmitReply>(path, body, { headers: { "Idempotency-Key": key } });
    } catch (err) {
      if (!(err instanceof ApiError) || !retryableSubmission(err.info)) throw err;
      last = err.info;
      if (attempt < MAX_ATTEMPTS) await sleep(backoffMs(attempt, err.info.retryAfterMs));
    }
  }
  throw submissionUnknown(unknownText, last?.runId, last?.intentId);
}

const ACTIVE = new Set([
  "queued",
  "pending",
  "starting",
  "running",
  "cancelling",
  "waiting_for_approval",
  "waiting_for_input",
  "waiting",
  "retrying",
  "recovering",
]);

export function runActive(status: string | undefined): boolean {
  return !!status && ACTIVE.has(status);
}

export interface RunRecord {
  id: string;
  status: string;
  error?: unknown;
  errorInfo?: Partial<ClientError>;
  [k: string]: unknown;
}

/** Polls the run every second until it ends; throws submission_unknown after `limitMs`. Null
 * when the wait is aborted or the server knows no such run (404). */
export async function awaitRunEnd(
  runId: string,
  unknownText: string,
  signal: AbortSignal,
  limitMs = 120000,
): Promise<RunRecord | null> {
  const until = Date.now() + limitMs;
  while (!signal.aborted) {
    try {
      const run = await api.get<RunRecord>(`/api/runs/${enc(runId)}`, { timeoutMs: 5000 });
      if (run && !runActive(run.status)) return run;
    } catch (err) {
      if (err instanceof ApiError && err.status === 404) return null;
      /* the next poll tries again */
    }
    if (Date.now() >= until) throw submissionUnknown(unknownText, runId);
    await sleep(1000);
  }
  return null;
}
