// A figure with its caption: the label above, the value, an optional note
// below. A view gives its own class for size and colour.
import type { ReactNode } from "react";

export interface TileProps {
  label: ReactNode;
  children: ReactNode; // the value
  note?: ReactNode;
  className?: string;
  valueClassName?: string;
  testId?: string;
  valueTestId?: string;
  title?: string;
  // "auto" for English text inside the Arabic layout, kept apart from it.
  labelDir?: "auto";
  valueDir?: "auto";
}

export function Tile({
  label,
  children,
  note,
  className,
  valueClassName,
  testId,
  valueTestId,
  title,
  labelDir,
  valueDir,
}: TileProps) {
  return (
    <div className={className ? `tile ${className}` : "tile"} data-testid={testId} title={title}>
      <span className="tile-label" dir={labelDir}>
        {label}
      </span>
      <strong
        className={valueClassName ? `tile-value ${valueClassName}` : "tile-value"}
        data-testid={valueTestId}
        dir={valueDir}
      >
        {children}
      </strong>
      {note && <span className="tile-note">{note}</span>}
    </div>
  );
}
