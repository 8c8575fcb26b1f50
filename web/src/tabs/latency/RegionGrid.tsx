// The cloud regions, each with its median round trip, range and jitter.
import { MeasureBadge } from "../../measure";
import { TargetCard, TargetFigure } from "./TargetParts";
import { regionGrade, type Region } from "./latencyView";
import { rowOf, type Rows } from "./useTargetBenchmarks";

export function RegionGrid({ regions, rows }: { regions: Region[]; rows: Rows }) {
  return (
    <div className="latency-grid">
      {regions.map((region) => {
        const r = rowOf(rows, region.id);
        const grade = r.status === "done" && r.median !== null ? regionGrade(r.median) : null;
        return (
          <TargetCard key={region.id} row={r} testId={`region-${region.id}`}>
            <div className="latency-target-head">
              <strong dir="auto">{region.name}</strong>
              {r.status === "testing" ? (
                <MeasureBadge color="grey">
                  <bdi>Testing...</bdi>
                </MeasureBadge>
              ) : grade ? (
                <MeasureBadge color={grade.color} testId="region-grade">
                  {grade.label}
                </MeasureBadge>
              ) : null}
            </div>
            <div className="latency-target-sub">{region.location}</div>
            <TargetFigure
              caption="Ping (Median)"
              row={r}
              testId="region-median"
              colorClass={grade ? `measure-text-${grade.color}` : undefined}
            />
            {r.min !== null && r.max !== null && (
              <div className="latency-target-sub num" dir="ltr">
                {r.min}–{r.max} ms
              </div>
            )}
            <div className="latency-target-row">
              <span>Jitter</span>
              <span className="num">{r.jitter !== null ? `±${r.jitter} ms` : "—"}</span>
            </div>
          </TargetCard>
        );
      })}
    </div>
  );
}
