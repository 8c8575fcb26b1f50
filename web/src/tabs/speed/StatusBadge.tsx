// A test's throttle state as a coloured badge.
import { throttleBadge } from "../../format";
import { MeasureBadge } from "../../measure";

export function StatusBadge({ status }: { status: string }) {
  const b = throttleBadge(status);
  return (
    <MeasureBadge color={b.color} dir="auto">
      {b.label}
    </MeasureBadge>
  );
}
