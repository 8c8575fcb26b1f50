// The head of a measuring tab: its title and subtitle, and its main action.
import type { ReactNode } from "react";

export function MeasureHead({ title, subtitle, children }: { title: string; subtitle: string; children: ReactNode }) {
  return (
    <header className="measure-head head-row">
      <div>
        <h1 className="page-title">{title}</h1>
        <p className="measure-subtitle">{subtitle}</p>
      </div>
      {children}
    </header>
  );
}
