// A square button that shows only an icon; its label is the tooltip and the
// name a screen reader reads.
import type { ReactNode } from "react";

export interface IconButtonProps {
  label: string;
  onClick: () => void;
  children: ReactNode;
  className?: string;
  disabled?: boolean;
  testId?: string;
}

export function IconButton({ label, onClick, children, className, disabled, testId }: IconButtonProps) {
  return (
    <button
      type="button"
      className={className ? `icon-button ${className}` : "icon-button"}
      title={label}
      aria-label={label}
      disabled={disabled}
      data-testid={testId}
      onClick={onClick}
    >
      {children}
    </button>
  );
}
