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

// The honest empty state: what is missing and what to do about it. A page that is nothing
// but this state (the 404 page) gives it the page's heading level.
export function EmptyState({ title, children, testId = "empty-state", level = 2 }: {
  title: string; children?: ReactNode; testId?: string; level?: 1 | 2;
}) {
  const Heading = level === 1 ? "h1" : "h2";
  return (
    <div className="empty" data-testid={testId}>
      <Heading className="empty__title">{title}</Heading>
      {children && <div className="empty__text">{children}</div>}
    </div>
  );
}
