import { useMemo, useState } from "react";

// The log of the last run (the server keeps only that one, and only once it ended).
export function LogViewer({ text }: { text: string }) {
  const [find, setFind] = useState("");
  const [copied, setCopied] = useState(false);
  const lines = useMemo(() => text.split("\n"), [text]);
  const shown = find ? lines.filter((l) => l.toLowerCase().includes(find.toLowerCase())) : lines;
  return (
    <details className="log" data-testid="run-log">
      <summary>Log of the last run ({lines.length} lines)</summary>
      <div className="row log__tools">
        <input type="search" placeholder="Find in log" value={find} onChange={(e) => setFind(e.target.value)} aria-label="Find in log" />
        <button
          type="button"
          className="btn btn--small btn--ghost"
          onClick={() => void navigator.clipboard?.writeText(text).then(() => setCopied(true))}
        >
          {copied ? "Copied" : "Copy log"}
        </button>
      </div>
      <pre className="log__text">{shown.join("\n")}</pre>
    </details>
  );
}
