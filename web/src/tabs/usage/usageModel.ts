// The usage tab's figures: timeframes, the cycle's use against the quota,
// and the programs table's search and quick filters.
import type { Config, ProcessUsage, QuotaAndPauseStatus, ServiceStatus, UsageTotals } from "../../bridge/records";
import { planResetDay } from "../../shell/derived";
import { revealControls } from "../../format";

export type TimeframeId = "daily" | "weekly" | "monthly" | "yearly" | "all";

export interface Timeframe {
  id: TimeframeId;
  label: string;
  summary: string;
  // What the program is asked for.
  sent: string;
  shareColumn: string;
  total: (u: UsageTotals | null) => number;
}

const n = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export const TIMEFRAMES: readonly Timeframe[] = [
  {
    id: "daily",
    label: "usage.daily",
    summary: "usage.daily",
    sent: "daily",
    shareColumn: "usage.colTodayShare",
    total: (u) => n(u?.today_bytes),
  },
  {
    id: "weekly",
    label: "usage.weekly",
    summary: "usage.past7Days",
    sent: "weekly",
    shareColumn: "usage.colWeeklyShare",
    total: (u) => n(u?.weekly_bytes),
  },
  {
    id: "monthly",
    label: "usage.monthly",
    summary: "usage.monthly30d",
    sent: "monthly_30d",
    shareColumn: "usage.colCycleShare",
    total: (u) => n(u?.monthly_30d_bytes ?? u?.cycle_bytes),
  },
  {
    id: "yearly",
    label: "usage.yearly",
    summary: "usage.yearly",
    sent: "yearly",
    shareColumn: "usage.colYearlyShare",
    total: (u) => n(u?.yearly_bytes),
  },
  {
    id: "all",
    label: "usage.allTime",
    summary: "usage.allTime",
    sent: "all",
    shareColumn: "usage.colAllTimeShare",
    total: (u) => n(u?.lifetime_bytes),
  },
];

export function timeframe(id: TimeframeId): Timeframe {
  return TIMEFRAMES.find((f) => f.id === id)!;
}

export interface CycleFigures {
  resetDay: number;
  cycleUsed: number;
  quota: number;
  unlimited: boolean;
  usedPercent: number;
  offline: boolean;
}

// The plan's fields come from the saved plan the shell holds, which outlives
// a quota status that cannot be read; without one, from the status.
export function cycleFigures(
  displayed: UsageTotals | null,
  shellRecord: UsageTotals | null,
  quota: QuotaAndPauseStatus | null,
  service: ServiceStatus | null,
  serviceOffline?: boolean,
  held: Config | null = null,
): CycleFigures {
  const plan = held ?? quota?.config ?? null;
  const cycleUsed = n(displayed?.cycle_bytes ?? shellRecord?.cycle_bytes ?? quota?.used_bytes);
  const quotaBytes = n(held ? held.quota_bytes : quota?.monthly_quota_bytes);
  const unlimited = plan?.broadband_mode === "unlimited" || (quotaBytes === 0 && plan?.quota_setup_completed === true);
  return {
    resetDay: plan ? planResetDay(plan) : 1,
    cycleUsed,
    quota: quotaBytes,
    unlimited,
    usedPercent: quotaBytes > 0 ? Math.min(100, (cycleUsed / quotaBytes) * 100) : 0,
    offline: serviceOffline ?? (service === null || service.is_running !== true),
  };
}

export const HIGH_USAGE_BYTES = 50 * 1024 * 1024;

export type QuickFilter = "all" | "active" | "high";

export function tableRows(rows: ProcessUsage[] | null | undefined, search: string, filter: string): ProcessUsage[] {
  const needle = search.toLowerCase();
  return (
    (rows ?? [])
      // Matched as shown, so a search for a code finds the names that hold it.
      .filter((r) => revealControls(r.process_name).toLowerCase().includes(needle))
      .filter((r) =>
        filter === "active" ? n(r.total_bytes) > 0 : filter === "high" ? n(r.total_bytes) >= HIGH_USAGE_BYTES : true,
      )
  );
}

// A new record from the frame refreshes the totals; the programs listed stay
// those of the timeframe the tab asked for.
export function mergeShellRecord(shellRecord: UsageTotals | null, displayed: UsageTotals | null): UsageTotals | null {
  if (!shellRecord) return displayed;
  return { ...shellRecord, top_processes: displayed?.top_processes ?? shellRecord.top_processes };
}

// The date of a cycle bound without its time of day: "2026-03-01 00:00:00"
// gives "2026-03-01", and "Dec 01, 2026" (as the program sends it) stays whole.
export function datePart(text: string): string {
  return text.replace(/[ T]\d{1,2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$/, "").trim();
}

// A share or percentage as the tab prints it, one decimal.
export const pct1 = (v: number) => v.toFixed(1);
