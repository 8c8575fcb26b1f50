// One of the four figure tiles at the top of a measuring tab.
import type { ReactNode } from "react";
import { Panel, Tile, type PanelAccent } from "../components";

export interface MeasureTileProps {
  accent: PanelAccent;
  icon: ReactNode;
  label: ReactNode;
  children: ReactNode; // the value
  unit?: ReactNode;
  note?: ReactNode;
  // The note may be in another script than the page, so it takes its own direction.
  noteTestId?: string;
  valueTestId: string;
  valueClassName?: string;
}

export function MeasureTile({
  accent,
  icon,
  label,
  children,
  unit,
  note,
  noteTestId,
  valueTestId,
  valueClassName,
}: MeasureTileProps) {
  return (
    <Panel className="measure-tile" accent={accent} cut="sm">
      <Tile
        label={
          <>
            {icon} {label}
          </>
        }
        note={
          note === undefined ? undefined : (
            <span dir="auto" data-testid={noteTestId}>
              {note}
            </span>
          )
        }
        valueTestId={valueTestId}
        valueClassName={valueClassName}
      >
        {children}
        {unit && <small>{unit}</small>}
      </Tile>
    </Panel>
  );
}
