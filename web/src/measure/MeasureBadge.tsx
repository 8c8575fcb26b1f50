// A small rounded label in one of the measuring colours.
import type { ReactNode } from "react";

export function MeasureBadge({
  color,
  dir,
  testId,
  children,
}: {
  color: string;
  dir?: "auto";
  testId?: string;
  children: ReactNode;
}) {
  return (
    <span className={`measure-badge measure-badge-${color}`} dir={dir} data-testid={testId}>
      {children}
    </span>
  );
}
