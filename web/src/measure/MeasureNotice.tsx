// A coloured line above or inside a card: an error, a warning, a result.
import type { ReactNode } from "react";

export type NoticeTone = "rose" | "amber" | "orange" | "emerald";

export function MeasureNotice({
  tone,
  icon,
  role,
  dir,
  testId,
  children,
}: {
  tone: NoticeTone;
  icon?: ReactNode;
  role?: "alert" | "status";
  dir?: "auto";
  testId: string;
  children: ReactNode;
}) {
  return (
    <div className={`measure-notice measure-notice-${tone}`} role={role} dir={dir} data-testid={testId}>
      {icon}
      {icon ? <span>{children}</span> : children}
    </div>
  );
}
