// The background latency samples as a line over a fading area, one dot per
// sample, with a hover card for the sample under the pointer.
import { useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import type { PingSample } from "../bridge/records";
import { formatTime, useClock12h } from "../format/time";

export const CHART_WIDTH = 600;
export const CHART_HEIGHT = 130;
const MARGIN = 20;
const PLOT_BOTTOM = CHART_HEIGHT - MARGIN;
const PLOT_HEIGHT = CHART_HEIGHT - 2 * MARGIN;
const PLOT_WIDTH = CHART_WIDTH - 2 * MARGIN;

export interface ChartRange {
  top: number;
  bottom: number;
}

// At least 0..100 ms is always shown; the floor sits 10 ms under the lowest.
export function chartRange(pings: number[]): ChartRange {
  return { top: Math.max(...pings, 100), bottom: Math.max(0, Math.min(...pings) - 10) };
}

export function chartPoints(pings: number[]): Array<{ x: number; y: number }> {
  const { top, bottom } = chartRange(pings);
  const n = pings.length;
  return pings.map((p, i) => ({
    x: MARGIN + (n > 1 ? i / (n - 1) : 0) * PLOT_WIDTH,
    y: PLOT_BOTTOM - ((p - bottom) / (top - bottom)) * PLOT_HEIGHT,
  }));
}

// The sample whose x is nearest; on a tie the earlier one.
export function nearestIndex(xs: number[], x: number): number {
  let best = 0;
  for (let i = 1; i < xs.length; i++) {
    if (Math.abs(xs[i] - x) < Math.abs(xs[best] - x)) best = i;
  }
  return best;
}

export interface Size {
  width: number;
  height: number;
}

// The card sits inside the box, 8 px from its edges, centred on the sample;
// below it when the sample is in the upper 52 % of the drawing, else above.
export function cardPosition(point: { x: number; y: number }, box: Size, card: Size): { left: number; top: number } {
  const px = 10 + (point.x / CHART_WIDTH) * (box.width - 20);
  const py = 10 + (point.y / CHART_HEIGHT) * (box.height - 20);
  const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, Math.max(lo, hi)));
  const left = clamp(px - card.width / 2, 8, box.width - card.width - 8);
  const wanted = point.y / CHART_HEIGHT < 0.52 ? py + 12 : py - 12 - card.height;
  return { left, top: clamp(wanted, 8, box.height - card.height - 8) };
}

export function PingChart({ samples }: { samples: PingSample[] }) {
  const [picked, setPicked] = useState<number | null>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const cardRef = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState<Size>({ width: 600, height: 164 });
  const [card, setCard] = useState<Size>({ width: 148, height: 72 });
  useClock12h();

  useLayoutEffect(() => {
    const b = boxRef.current?.getBoundingClientRect();
    if (b && b.width > 0 && (b.width !== box.width || b.height !== box.height)) {
      setBox({ width: b.width, height: b.height });
    }
    const c = cardRef.current?.getBoundingClientRect();
    if (c && c.width > 0 && (c.width !== card.width || c.height !== card.height)) {
      setCard({ width: c.width, height: c.height });
    }
  }, [picked, box.width, box.height, card.width, card.height]);

  if (samples.length < 2) {
    return <div className="ping-chart-empty">Collecting 5-minute Cloudflare latency bursts...</div>;
  }

  const pings = samples.map((s) => s.ping_ms);
  const points = chartPoints(pings);
  const line = points.map((p, i) => `${i === 0 ? "M" : "L"}${p.x.toFixed(2)},${p.y.toFixed(2)}`).join(" ");
  const area = `${line} L${points[points.length - 1].x.toFixed(2)},${PLOT_BOTTOM} L${points[0].x.toFixed(2)},${PLOT_BOTTOM} Z`;
  const last = samples.length - 1;
  const anyVpn = samples.some((s) => s.is_vpn);

  const onMove = (e: MouseEvent<SVGSVGElement>) => {
    const rect = e.currentTarget.getBoundingClientRect();
    if (rect.width <= 0) return;
    const x = ((e.clientX - rect.left) / rect.width) * CHART_WIDTH;
    setPicked(
      nearestIndex(
        points.map((p) => p.x),
        x,
      ),
    );
  };

  const pickedSample = picked !== null && picked < samples.length ? samples[picked] : null;
  const pos = pickedSample ? cardPosition(points[picked!], box, card) : null;

  return (
    <div className="ping-chart" dir="ltr">
      <div className="ping-chart-box" ref={boxRef}>
        <svg
          viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`}
          preserveAspectRatio="none"
          role="img"
          aria-label="Ping over time"
          onMouseMove={onMove}
          onMouseLeave={() => setPicked(null)}
        >
          <defs>
            <linearGradient id="ping-area" x1="0" y1="0" x2="0" y2="1">
              <stop offset="0%" stopOpacity="0.35" style={{ stopColor: "var(--violet-2)" }} />
              <stop offset="100%" stopOpacity="0" style={{ stopColor: "var(--violet-2)" }} />
            </linearGradient>
            <filter id="ping-vpn-glow" x="-100%" y="-100%" width="300%" height="300%">
              <feGaussianBlur stdDeviation="2" />
            </filter>
          </defs>
          <path d={area} fill="url(#ping-area)" />
          <path d={line} fill="none" strokeWidth="2" strokeLinejoin="round" style={{ stroke: "var(--violet-3)" }} />
          {pickedSample && (
            <line
              className="ping-guide"
              x1={points[picked!].x}
              x2={points[picked!].x}
              y1={MARGIN}
              y2={PLOT_BOTTOM}
              style={{ stroke: "var(--violet-3)" }}
              strokeDasharray="4 4"
              strokeOpacity="0.6"
            />
          )}
          {samples.map((s, i) => {
            const p = points[i];
            const hovered = i === picked;
            const isLast = i === last;
            const color = s.is_vpn ? "var(--amber)" : isLast ? "var(--green)" : "var(--violet-3)";
            const r = hovered ? 5.5 : s.is_vpn || isLast ? 4 : 2.5;
            return (
              <g key={`${s.id}-${i}`} data-sample={i}>
                {s.is_vpn && (
                  <>
                    <circle
                      cx={p.x}
                      cy={p.y}
                      r={6.5}
                      fill="none"
                      strokeOpacity="0.35"
                      style={{ stroke: "var(--amber)" }}
                    />
                    <circle
                      cx={p.x}
                      cy={p.y}
                      r={4}
                      opacity="0.6"
                      filter="url(#ping-vpn-glow)"
                      style={{ fill: "var(--amber)" }}
                    />
                  </>
                )}
                {hovered && (
                  <circle className="ping-pulse" cx={p.x} cy={p.y} r={8} fill="none" style={{ stroke: color }} />
                )}
                <circle cx={p.x} cy={p.y} r={r} style={{ fill: color }} />
                <circle
                  className="ping-hit"
                  cx={p.x}
                  cy={p.y}
                  r={12}
                  fill="transparent"
                  onMouseEnter={() => setPicked(i)}
                />
              </g>
            );
          })}
        </svg>
        {pickedSample && pos && (
          <div className="ping-card" ref={cardRef} style={{ left: pos.left, top: pos.top }} role="tooltip">
            <div className="ping-card-time">{formatTime(pickedSample.recorded_at, { seconds: true })}</div>
            <div className={pickedSample.is_vpn ? "ping-card-vpn" : "ping-card-direct"}>
              {pickedSample.is_vpn ? "VPN" : "Direct"}
            </div>
            <div>
              Ping: <strong>{pickedSample.ping_ms} ms</strong>
            </div>
            <div>Jitter: ±{pickedSample.jitter_ms} ms</div>
          </div>
        )}
      </div>
      <div className="ping-chart-foot">
        <span>Oldest: {formatTime(samples[0].recorded_at, { seconds: true })}</span>
        {anyVpn && <span className="ping-chart-vpn">VPN sample</span>}
        <span>Recent: {formatTime(samples[last].recorded_at, { seconds: true })}</span>
      </div>
    </div>
  );
}
