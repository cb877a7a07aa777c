// A status shown by word and icon, never by colour alone: test results ("expected",
// "unexpected", "flaky", "skipped"), run outcomes, requirement verdicts and release states.
import "./insights.css";

type Tone = "ok" | "bad" | "warn" | "off" | "info";

const KNOWN: Record<string, { label: string; tone: Tone; icon: string }> = {
  expected: { label: "passed", tone: "ok", icon: "✓" },
  passed: { label: "passed", tone: "ok", icon: "✓" },
  unexpected: { label: "failed", tone: "bad", icon: "✗" },
  failed: { label: "failed", tone: "bad", icon: "✗" },
  flaky: { label: "flaky", tone: "warn", icon: "≈" },
  skipped: { label: "skipped", tone: "off", icon: "–" },
  // A run's outcome (runOutcome.ts) that reported no test.
  empty: { label: "empty", tone: "off", icon: "∅" },
  met: { label: "met", tone: "ok", icon: "✓" },
  not_met: { label: "not met", tone: "bad", icon: "✗" },
  not_verified: { label: "not verified", tone: "off", icon: "?" },
  draft: { label: "draft", tone: "info", icon: "✎" },
  signed: { label: "signed", tone: "ok", icon: "✓" },
  rejected: { label: "rejected", tone: "bad", icon: "✗" },
};

export function statusLabel(status: string | null | undefined): string {
  if (!status) return "unknown";
  return KNOWN[status]?.label ?? status;
}

export function StatusChip({ status, testId }: { status: string | null | undefined; testId?: string }) {
  const k = (status && KNOWN[status]) || { label: status || "unknown", tone: "off" as Tone, icon: "·" };
  return (
    <span className={`chip chip--${k.tone}`} data-testid={testId} data-status={status ?? ""}>
      <span aria-hidden="true">{k.icon}</span>
      {k.label}
    </span>
  );
}
