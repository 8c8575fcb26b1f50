// One tile of the status column: a label, a value and a note, coloured by
// how things stand; a button when it opens somewhere.
import type { LucideIcon } from "lucide-react";

export type StatusTone = "ok" | "warn" | "off" | "info" | "alert";

export interface StatusTileProps {
  id: string;
  icon: LucideIcon;
  label: string;
  value: string;
  note?: string;
  tone?: StatusTone;
  tip?: string;
  onClick?: () => void;
}

export function StatusTile({ id, icon: Icon, label, value, note, tone = "info", tip, onClick }: StatusTileProps) {
  const body = (
    <>
      <span className="sc-label">
        <Icon size={12} aria-hidden />
        {label}
      </span>
      <span className="sc-value">
        <bdi>{value}</bdi>
      </span>
      {note && (
        <span className="sc-note">
          <bdi>{note}</bdi>
        </span>
      )}
    </>
  );
  const className = `sc-tile sc-${tone}`;
  return onClick ? (
    <button type="button" className={className} title={tip} data-testid={`sc-${id}`} onClick={onClick}>
      {body}
    </button>
  ) : (
    <div className={className} title={tip} data-testid={`sc-${id}`}>
      {body}
    </div>
  );
}
