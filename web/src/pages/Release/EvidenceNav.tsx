// The in-page navigation of a release's evidence: one anchor per section with its count.
export interface EvidenceSection {
  id: string;
  label: string;
  count?: number;
  warn?: boolean;
}

export function EvidenceNav({ sections }: { sections: EvidenceSection[] }) {
  return (
    <nav className="evidence-nav card" aria-label="Evidence" data-testid="evidence-nav">
      {sections.map((s) => (
        <a key={s.id} href={`#${s.id}`} data-testid={`evidence-nav-${s.id}`}>
          <span>{s.label}</span>
          {s.count !== undefined && <span className={s.warn ? "chip chip--warn" : "count"}>{s.count}</span>}
        </a>
      ))}
    </nav>
  );
}
