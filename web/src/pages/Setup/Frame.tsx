// The card every view of the wizard is drawn in: the brand and the theme toggle on top.
import type { ReactNode } from "react";
import { Brand } from "../../session/Brand";
import { ThemeToggle } from "../../session/ThemeToggle";

export function Frame({ children, wide = false }: { children: ReactNode; wide?: boolean }) {
  return (
    <main className="auth-page">
      <section className={wide ? "auth-card auth-card--wide" : "auth-card"} data-testid="page-setup">
        <div className="row row--between">
          <Brand className="auth-card__brand" />
          <ThemeToggle />
        </div>
        {children}
      </section>
    </main>
  );
}
