// A small figure of the widget: an icon and label over a value; a button
// when it opens a dashboard tab.
import type { ReactNode } from "react";

export function CompactTile({
  icon,
  label,
  value,
  onClick,
  title,
}: {
  icon: ReactNode;
  label: string;
  value: ReactNode;
  onClick?: () => void;
  title?: string;
}) {
  const body = (
    <>
      <span className="cv-tile-label">
        {icon}
        {label}
      </span>
      <span className="cv-tile-value" dir="auto">
        {value}
      </span>
    </>
  );
  return onClick ? (
    <button type="button" className="cv-tile" onClick={onClick} title={title}>
      {body}
    </button>
  ) : (
    <div className="cv-tile" title={title}>
      {body}
    </div>
  );
}
