// The recent pings as a small line; hovering a dot names its ping and time.
import { useState } from "react";
import type { PingSample } from "../../bridge/records";
import { formatTime } from "../../format";
import { SPARK_H, SPARK_W, hoverLabelLeft, type SparkPoint } from "./compactModel";

// The program leaves a sample's formatted time empty: the time of day comes
// from when it was recorded.
function sampleTime(sample: PingSample): string {
  return sample.formatted_time || formatTime(sample.recorded_at);
}

export function Sparkline({ points, spike }: { points: SparkPoint[]; spike: boolean }) {
  const [hover, setHover] = useState<SparkPoint | null>(null);
  const line = points.map((p, i) => `${i ? "L" : "M"}${p.x.toFixed(1)},${p.y.toFixed(1)}`).join(" ");
  const area = `${line} L${points[points.length - 1].x.toFixed(1)},30 L${points[0].x.toFixed(1)},30 Z`;
  const tone = spike ? "cv-spark-spike" : "cv-spark-calm";
  return (
    <div className="cv-spark" onMouseLeave={() => setHover(null)} data-testid="cv-sparkline">
      <svg viewBox={`0 0 ${SPARK_W} ${SPARK_H}`} className={tone} role="img" aria-label="Ping Stability">
        <line x1={4} x2={276} y1={4} y2={4} className="cv-spark-guide" />
        <line x1={4} x2={276} y1={30} y2={30} className="cv-spark-guide" />
        <path d={area} className="cv-spark-area" />
        <path d={line} className="cv-spark-line" />
        {hover && <line x1={hover.x} x2={hover.x} y1={4} y2={30} className="cv-spark-hover" />}
        {points.map((p, i) => {
          const last = i === points.length - 1;
          return (
            <circle
              key={p.sample.id ?? i}
              cx={p.x}
              cy={p.y}
              r={last ? 3 : 2}
              className={last ? "cv-spark-last" : "cv-spark-dot"}
              onMouseEnter={() => setHover(p)}
            />
          );
        })}
      </svg>
      {hover && (
        <div
          className="cv-spark-label"
          dir="ltr"
          style={{ left: `${hoverLabelLeft(hover.x)}px` }}
          data-testid="cv-spark-label"
        >
          {hover.sample.ping_ms}ms · {sampleTime(hover.sample)}
        </div>
      )}
    </div>
  );
}
