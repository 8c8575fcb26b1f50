// The row of figure tiles at the top of a measuring tab.
import type { ReactNode } from "react";
import { Panel, Tile, type PanelAccent } from "../components";

export interface MeasureTileProps {
  accent: PanelAccent;
  icon: ReactNode;
  label: ReactNode;
  value: ReactNode;
  unit?: ReactNode;
  // The note may be in another script than the page, so it takes its own direction.
  note?: ReactNode;
  noteTestId?: string;
  valueTestId: string;
  valueClassName?: string;
}

export function MeasureTiles({ tiles }: { tiles: MeasureTileProps[] }) {
  return (
    <div className="measure-tiles">
      {tiles.map((tile) => (
        <MeasureTile key={tile.valueTestId} {...tile} />
      ))}
    </div>
  );
}

function MeasureTile({
  accent,
  icon,
  label,
  value,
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
        {value}
        {unit && <small>{unit}</small>}
      </Tile>
    </Panel>
  );
}
