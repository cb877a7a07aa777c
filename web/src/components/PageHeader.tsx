import type { ReactNode } from "react";

// The title row of a page, with its actions on the right.
export function PageHeader({ title, children, testId }: { title: string; children?: ReactNode; testId?: string }) {
  return (
    <div className="page-header" data-testid={testId}>
      <h1 className="page-header__title">{title}</h1>
      {children && <div className="page-header__actions">{children}</div>}
    </div>
  );
}

// The honest empty state: what is missing and what to do about it.
export function EmptyState({ title, children, testId = "empty-state" }: { title: string; children?: ReactNode; testId?: string }) {
  return (
    <div className="empty" data-testid={testId}>
      <h2 className="empty__title">{title}</h2>
      {children && <div className="empty__text">{children}</div>}
    </div>
  );
}
