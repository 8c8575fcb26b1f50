// A text link with an arrow that opens another tab or dialog.
import { ArrowRight } from "lucide-react";
import type { ReactNode } from "react";

export function LinkButton({ children, onClick }: { children: ReactNode; onClick: () => void }) {
  return (
    <button type="button" className="ov-link" onClick={onClick}>
      {children}
      <ArrowRight size={13} aria-hidden className="rtl-flip" />
    </button>
  );
}
