// A query that refreshes itself: every `intervalMs` while the tab is visible (interval
// fetches pause in hidden tabs), doubling the wait after each failure in a row up to
// `maxBackoffMs`, and back to the interval after a success.
import { useRef } from "react";
import { useQuery, type QueryKey, type UseQueryResult } from "@tanstack/react-query";

export interface PollingOptions {
  // A function is asked again before each wait (a page that polls faster for a while).
  intervalMs: number | (() => number);
  maxBackoffMs?: number;
  enabled?: boolean;
}

export function pollDelay(intervalMs: number, failures: number, maxBackoffMs = 60_000): number {
  if (failures <= 0) return intervalMs;
  return Math.min(intervalMs * 2 ** failures, Math.max(maxBackoffMs, intervalMs));
}

export function usePolling<T>(key: QueryKey, fn: () => Promise<T>, opts: PollingOptions): UseQueryResult<T> {
  const failures = useRef(0);
  return useQuery({
    queryKey: key,
    queryFn: async () => {
      try {
        const value = await fn();
        failures.current = 0;
        return value;
      } catch (e) {
        failures.current += 1;
        throw e;
      }
    },
    enabled: opts.enabled ?? true,
    retry: false,
    refetchIntervalInBackground: false,
    refetchInterval: () =>
      opts.enabled === false
        ? false
        : pollDelay(
            typeof opts.intervalMs === "function" ? opts.intervalMs() : opts.intervalMs,
            failures.current,
            opts.maxBackoffMs,
          ),
  });
}
