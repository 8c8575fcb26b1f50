// A labelled form field: the caption above its control, an optional hint
// below. Clicking the caption focuses the control.
import type { ReactNode } from "react";

export function Field({
  label,
  children,
  hint,
  className,
}: {
  label: ReactNode;
  children: ReactNode; // the input, select or text area
  hint?: ReactNode;
  className?: string;
}) {
  return (
    <label className={className ? `field ${className}` : "field"}>
      <span className="field-label">{label}</span>
      {children}
      {hint && <small className="field-hint">{hint}</small>}
    </label>
  );
}
