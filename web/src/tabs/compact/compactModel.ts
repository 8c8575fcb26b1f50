// The widget's figures, worked out from what the frame holds and the two
// things the widget asks for itself (the current download and the shield).
import type {
  BenchmarkResult,
  Config,
  DownloadTask,
  PingSample,
  QuotaAndPauseStatus,
  ShieldProbeResult,
  ShieldStatus,
  SpeedTestRecord,
  UsageTotals,
} from "../../bridge/records";
import { GIB, testFailed } from "../../shell/derived";

export interface PingStats {
  recent: PingSample[];
  min: number;
  max: number;
  avg: number;
  current: number;
  jitter: number;
  spike: boolean;
}

const RECENT = 18;

export function pingStats(latency: PingSample[]): PingStats {
  const newest = latency.length ? latency[latency.length - 1] : null;
  const recent = latency.filter((s) => s.ping_ms > 0).slice(-RECENT);
  const pings = recent.map((s) => s.ping_ms);
  const fallback = newest?.ping_ms ?? 0;
  const min = pings.length ? Math.min(...pings) : fallback;
  const max = pings.length ? Math.max(...pings) : fallback;
  const avg = pings.length ? Math.round(pings.reduce((a, b) => a + b, 0) / pings.length) : min;
  const current = newest ? newest.ping_ms : avg;
  const jitter = newest?.jitter_ms ?? 0;
  const spike = current > 100 || (max - min > 60 && max > 110) || jitter > 25;
  return { recent, min, max, avg, current, jitter, spike };
}

// The sparkline's drawing: 280 × 34 units, 4 units of margin.
export const SPARK_W = 280;
export const SPARK_H = 34;

export interface SparkPoint {
  x: number;
  y: number;
  sample: PingSample;
}

export function sparkPoints(recent: PingSample[], min: number, max: number): SparkPoint[] {
  const range = Math.max(15, max - min);
  const n = recent.length;
  return recent.map((sample, i) => ({
    x: 4 + (i / Math.max(1, n - 1)) * 272,
    y: 30 - ((sample.ping_ms - min) / range) * 26,
    sample,
  }));
}

// Where the hover label sits, from the drawing's left edge.
export const hoverLabelLeft = (x: number) => Math.min(215, Math.max(0, x - 20));

export interface QuotaLine {
  quotaGb: number;
  usedGb: number;
  leftGb: number;
  usedPct: number;
  daysLeft: number;
}

// Used data is this cycle's: the status's figure, 0 included (a new cycle
// starts at 0), else the usage record's cycle total. The plan's size comes
// from the saved plan the shell holds, which outlives a status that cannot
// be read; without one, from the status.
export function quotaLine(
  quota: QuotaAndPauseStatus | null,
  usage: UsageTotals | null,
  held: Config | null = null,
): QuotaLine {
  const configured = (held ?? quota?.config)?.quota_gb ?? 0;
  const bytes = held ? held.quota_bytes : (quota?.monthly_quota_bytes ?? 0);
  const quotaGb = configured > 0 ? configured : bytes > 0 ? Math.round(bytes / GIB) : 0;
  const usedBytes =
    typeof quota?.used_bytes === "number"
      ? quota.used_bytes
      : typeof usage?.cycle_bytes === "number"
        ? usage.cycle_bytes
        : 0;
  const usedGb = usedBytes / GIB;
  return {
    quotaGb,
    usedGb,
    leftGb: Math.max(0, quotaGb - usedGb),
    usedPct: quotaGb > 0 ? Math.min(100, Math.round((usedGb / quotaGb) * 100)) : 0,
    daysLeft: quota?.days_remaining ?? 0,
  };
}

export const ROBLOX_DOMAIN = "roblox.com";
export const DISCORD_DOMAIN = "discord.com";

export function reachable(domain: string, probes: ShieldProbeResult[] | null, shield: ShieldStatus | null): boolean {
  const hit = probes?.find((p) => typeof p.target === "string" && p.target.includes(domain));
  if (hit) return hit.reachable === true;
  return shield?.running === true;
}

export const downloadActive = (task: DownloadTask | null) =>
  task?.status === "downloading" || task?.status === "probing";

export const downloadBarWidth = (percent: number) => Math.max(2, Math.min(100, Math.round(percent)));

export interface SpeedSummary {
  peak: number;
  lastStatus: string | null;
  healthy: boolean;
  warned: boolean;
}

// A failed test measured nothing: the figure comes from the newest test
// that did, and the strip says the last one failed. A test that failed or
// found throttling is named, never called optimal.
export function speedSummary(manual: BenchmarkResult | null, rows: SpeedTestRecord[]): SpeedSummary {
  const measured = rows.find((r) => !testFailed(r.throttle_status)) ?? null;
  const peak = (manual && !testFailed(manual.status) ? manual.download_mbps : measured?.download_mbps) ?? 0;
  const lastStatus = manual?.status ?? rows[0]?.throttle_status ?? null;
  const healthy = lastStatus === "none" || lastStatus === "optimal";
  return { peak, lastStatus, healthy, warned: !healthy && !!lastStatus };
}

export function speedAndPingText(peak: number, ping: number | null, warned: boolean): string {
  if (peak > 0) return `${Math.round(peak)}M · ${ping ?? "—"}ms`;
  if (ping !== null) return `${ping} ms`;
  return warned ? "—" : "Optimal";
}
