// What the speed tab shows, worked out from the last manual result, the
// stored history and the latency samples.
import type { BenchmarkResult, PingSample, SpeedTestRecord } from "../../bridge/records";

export const PLAN_TIERS: ReadonlyArray<{ value: number; label: string }> = [
  { value: 30, label: "30 Mbps (Standard VDSL)" },
  { value: 70, label: "70 Mbps (Mega)" },
  { value: 100, label: "100 Mbps (Ultra/Fiber)" },
  { value: 200, label: "200 Mbps (Max)" },
  { value: 500, label: "500 Mbps" },
  { value: 1000, label: "1000 Mbps (1 Gbps)" },
];

// A stored tier is used only when it names one of the offered tiers.
export function parseStoredTier(text: string | null): number | null {
  if (text === null || text.trim() === "") return null;
  const n = Number(text);
  return PLAN_TIERS.some((t) => t.value === n) ? n : null;
}

export type Phase = "idle" | "ping" | "download" | "upload" | "evaluating";

// The program reports no progress: the phases follow the clock from the start.
export const PHASE_TIMES: ReadonlyArray<{ phase: Phase; afterMs: number }> = [
  { phase: "download", afterMs: 2_500 },
  { phase: "upload", afterMs: 12_500 },
  { phase: "evaluating", afterMs: 20_500 },
];

export const PHASE_LABEL_KEYS: Record<Exclude<Phase, "idle">, string> = {
  ping: "speed.measuringPing",
  download: "speed.measuringDownload",
  upload: "speed.measuringUpload",
  evaluating: "speed.finalizing",
};

export type SourceColor = "cyan" | "purple" | "emerald";

export function sourceLabel(source: string | null | undefined): { label: string; color: SourceColor } {
  if (source === "auto-app") return { label: "App (Auto)", color: "cyan" };
  if (source === "manual-app") return { label: "App (Manual)", color: "purple" };
  return { label: "Web (Manual)", color: "emerald" };
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export interface TopFigures {
  rateLimited: boolean;
  download: number;
  upload: number;
  ping: number;
  jitter: number;
  // Null when there is neither a result nor a history row.
  status: string | null;
}

// R the last result of this mount, H the newest history row, P the newest
// latency sample.
export function topFigures(
  result: BenchmarkResult | null,
  newest: SpeedTestRecord | null,
  sample: PingSample | null,
): TopFigures {
  const pick = (...vs: unknown[]) => {
    for (const v of vs) {
      const n = num(v);
      if (n !== null) return n;
    }
    return 0;
  };
  const rateLimited = result ? result.status === "rate_limited" : newest?.throttle_status === "rate_limited";
  return {
    rateLimited,
    download: pick(result?.download_mbps, newest?.download_mbps),
    upload: pick(result?.upload_mbps, newest?.upload_mbps),
    ping: pick(result?.ping_ms, newest?.ping_ms, sample?.ping_ms),
    jitter: pick(result?.jitter_ms, newest?.jitter_ms, sample?.jitter_ms),
    status: result || newest ? (result?.status ?? newest?.throttle_status ?? "none") : null,
  };
}

// Only the service's automatic tests measure what the plan delivers.
export function newestAutoRow(history: SpeedTestRecord[]): SpeedTestRecord | null {
  return history.find((r) => r.source === "auto-app") ?? null;
}

export type RealizationColor = "emerald" | "amber" | "rose";

export function realizationPercent(downloadMbps: number | null, tier: number | null): number {
  if (downloadMbps === null || !tier) return 0;
  return Math.round((downloadMbps / tier) * 100);
}

export function realizationColor(percent: number): RealizationColor {
  if (percent >= 80) return "emerald";
  if (percent >= 50) return "amber";
  return "rose";
}

// "Error:" and the blanks after it are the program's prefix, not the message.
export function reportErrorText(e: unknown): string {
  const text = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
  return text.replace(/^error:\s*/i, "");
}

export function errorText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}
