// A poll that never stacks: the next call is timed only after the last one settled, it waits
// while the page is hidden, backs off after errors and ends when its owner is gone.
import { useEffect, useRef } from "preact/hooks";

export interface PollOptions {
  intervalMs: number;
  /** Longest wait after repeated errors. */
  maxBackoffMs?: number;
}

export interface Poller {
  stop(): void;
}

/** fn answers whether to keep polling; a throw counts as an error and keeps polling. */
export function startPoll(fn: () => Promise<boolean>, opts: PollOptions): Poller {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let failures = 0;
  const maxBackoff = opts.maxBackoffMs ?? 30000;
  const schedule = (ms: number) => {
    if (stopped) return;
    timer = setTimeout(tick, ms);
  };
  const onVisible = () => {
    if (!document.hidden && !stopped && timer === undefined) schedule(0);
  };
  const tick = async () => {
    timer = undefined;
    if (stopped) return;
    // Hidden pages do not poll; the visibility listener resumes the loop.
    if (document.hidden) return;
    let again = true;
    try {
      again = await fn();
      failures = 0;
    } catch {
      failures++;
    }
    if (stopped || !again) return stop();
    const wait = failures ? Math.min(maxBackoff, opts.intervalMs * 2 ** failures) : opts.intervalMs;
    schedule(wait);
  };
  const stop = () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    document.removeEventListener("visibilitychange", onVisible);
  };
  document.addEventListener("visibilitychange", onVisible);
  schedule(opts.intervalMs);
  return { stop };
}

/**
 * Polls while `active` is true and the component is mounted; the latest fn is always called.
 * fn answers whether the condition that needs polling still holds.
 */
export function usePoll(active: boolean, intervalMs: number, fn: () => Promise<boolean>): void {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    if (!active) return;
    const p = startPoll(() => ref.current(), { intervalMs });
    return () => p.stop();
  }, [active, intervalMs]);
}
