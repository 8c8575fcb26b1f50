// The usage tab: the billing cycle against the quota, a total for the chosen
// timeframe, and every program that used the network. Every figure is the
// program's own answer; the tab only picks which answer to show.
import { useState } from "react";
import { useLang } from "../../i18n/useLang";
import type { UsageTabProps } from "../../shell/viewProps";
import { AppsCard } from "./AppsCard";
import { CycleCard } from "./CycleCard";
import { UsageOffline } from "./UsageOffline";
import { cycleFigures, tableRows, timeframe } from "./usageModel";
import { useUsageFrame } from "./useUsageFrame";
import "./usage.css";

export interface UsageTabViewProps extends Omit<UsageTabProps, "onQuickFilter" | "onOpenQuotaSetup"> {
  onQuickFilter?: (filter: string) => void;
  onOpenQuotaSetup?: () => void;
  // Overrides the offline flag worked out from the service status.
  serviceOffline?: boolean;
}

export function UsageTab(props: UsageTabViewProps) {
  const { isArabic } = useLang();
  const { usage: shellRecord, quota, refreshing } = props;
  const { frame, displayed, loading, pick, refresh } = useUsageFrame(shellRecord, props.onRefresh);
  const [search, setSearch] = useState("");
  const [ownFilter, setOwnFilter] = useState<string>("all");
  const filter = props.onQuickFilter ? props.quickFilter : ownFilter;
  const setFilter = props.onQuickFilter ?? setOwnFilter;

  const figures = cycleFigures(displayed, shellRecord, quota, props.service, props.serviceOffline, props.plan);
  // Nothing read and nothing can be: dashes, never zeros.
  const unread = !!props.usageUnread && !displayed;

  return (
    <div className="usage tab-column tab-column-snug" data-testid="tab-usage" dir={isArabic ? "rtl" : "ltr"}>
      {figures.offline && <UsageOffline refreshing={refreshing} onRetry={refresh} />}
      <CycleCard
        figures={figures}
        quota={quota}
        displayed={displayed}
        unread={unread}
        frame={frame}
        pick={pick}
        onOpenQuotaSetup={props.onOpenQuotaSetup}
      />
      <AppsCard
        current={timeframe(frame)}
        rows={tableRows(displayed?.top_processes, search, filter)}
        search={search}
        setSearch={setSearch}
        filter={filter}
        setFilter={setFilter}
        busy={refreshing || loading}
        loading={loading}
        unread={unread}
        refresh={refresh}
      />
    </div>
  );
}
