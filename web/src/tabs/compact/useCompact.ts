// The widget's data and actions, taken from the frame.
import { useShell } from "../../shell/ShellProvider";
import type { CompactViewProps } from "../../shell/viewProps";

export function useCompact(): CompactViewProps {
  const shell = useShell();
  const {
    usage,
    latency,
    speed,
    quota,
    plan,
    service,
    outage,
    lastManualResult,
    downloaderStats,
    meta,
    usageError,
    latencyError,
    speedError,
  } = shell.data;
  return {
    usage,
    usageError,
    latencyError,
    speedError,
    plan,
    latency,
    speed,
    quota,
    service,
    outage,
    lastManualResult,
    downloaderStats,
    connectionMeta: meta,
    onDismissOutage: () => void shell.dismissOutage(),
    onRefresh: () => void shell.refresh(true),
    refreshing: shell.refreshing,
    manualTestRunning: shell.manualTestRunning,
    onRunTest: shell.runSpeedTest,
    unlimited: shell.derived.unlimited,
    quotaSetupRequired: shell.derived.quotaSetupRequired,
    quotaUnread: shell.derived.quotaUnread,
    usageUnread: shell.derived.usageUnread,
    resetDay: shell.derived.resetDay,
    onOpenBetaChecklist: shell.betaMode ? () => shell.openDialog("beta") : undefined,
    availableUpdate: shell.update,
    recentlyUpdated: shell.recentlyUpdated,
    onApplyUpdate: () => void shell.applyUpdate(),
  };
}
