// A table of figures in a scrolling box: its column heads, and one line that
// spans them all when there is nothing to list. A view gives the class
// (`x` styles `x-wrap`, `x` and `x-empty`).
import type { ReactNode } from "react";

export interface FigureTableProps {
  className: string;
  testId: string;
  columns: ReactNode[];
  // Shown in place of the rows when set.
  empty?: ReactNode;
  children?: ReactNode; // the rows
}

export function FigureTable({ className, testId, columns, empty, children }: FigureTableProps) {
  return (
    <div className={`${className}-wrap`}>
      <table className={className} data-testid={testId}>
        <thead>
          <tr>
            {columns.map((c, i) => (
              <th key={i}>{c}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {empty ? (
            <tr>
              <td colSpan={columns.length} className={`${className}-empty`}>
                {empty}
              </td>
            </tr>
          ) : (
            children
          )}
        </tbody>
      </table>
    </div>
  );
}
