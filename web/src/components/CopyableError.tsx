// An error shown as the server's own text, with a copy button. `retry` adds a retry button.
import { useState } from "react";

export interface CopyableErrorProps {
  message: string | null | undefined;
  retry?: () => void;
  testId?: string;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

export function CopyableError({ message, retry, testId = "error" }: CopyableErrorProps) {
  const [copied, setCopied] = useState(false);
  if (!message) return null;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(message);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch {
      setCopied(false);
    }
  };
  return (
    <div className="error-box" role="alert" data-testid={testId}>
      <pre className="error-box__text">{message}</pre>
      <div className="error-box__actions">
        <button type="button" className="btn btn--small btn--ghost" onClick={copy} aria-label="Copy error text">
          {copied ? "Copied" : "Copy"}
        </button>
        {retry && (
          <button type="button" className="btn btn--small" onClick={retry}>
            Retry
          </button>
        )}
      </div>
    </div>
  );
}
