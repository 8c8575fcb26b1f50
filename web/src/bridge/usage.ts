// Usage, history and quota commands.
import { invoke, type Invoke } from ".";
import type {
  DailyUsage,
  OutageNotification,
  PingSample,
  QuotaAndPauseStatus,
  SpeedTestRecord,
  UsageTotals,
} from "./records";

// Over another transport for code that takes one in its tests.
export function usageCommands(call: Invoke = invoke) {
  return {
    // Without a timeframe the top programs are today's.
    getNetworkUsageTotals(timeframe?: string): Promise<UsageTotals> {
      return timeframe === undefined
        ? call("get_network_usage_totals")
        : call("get_network_usage_totals", { timeframe });
    },
    getLatencyHistory(limit: number): Promise<PingSample[]> {
      return call("get_latency_history", { limit });
    },
    getSpeedTestHistory(limit: number): Promise<SpeedTestRecord[]> {
      return call("get_speed_test_history", { limit });
    },
    getDailyDeviceUsageRollup(daysBack: number): Promise<DailyUsage[]> {
      return call("get_daily_device_usage_rollup", { daysBack });
    },
    getQuotaAndPauseStatus(): Promise<QuotaAndPauseStatus> {
      return call("get_quota_and_pause_status");
    },
    getLatestOutageNotification(): Promise<OutageNotification | null> {
      return call("get_latest_outage_notification");
    },
    dismissOutageNotification(notificationId: number): Promise<null> {
      return call("dismiss_outage_notification", { notificationId });
    },
    // The day of the month a smart plan renews, or null to clear it.
    syncSmartQuotaRenewal(renewalDate: string | null): Promise<number | null> {
      return call("sync_smart_quota_renewal", { renewalDate });
    },
  };
}

export const {
  getNetworkUsageTotals,
  getLatencyHistory,
  getSpeedTestHistory,
  getDailyDeviceUsageRollup,
  getQuotaAndPauseStatus,
  getLatestOutageNotification,
  dismissOutageNotification,
  syncSmartQuotaRenewal,
} = usageCommands();
