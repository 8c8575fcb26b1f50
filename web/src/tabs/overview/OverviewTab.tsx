// The dashboard's first tab: quota, provider and speed, today's use, update
// protection, the built-in tools and outage detection. Everything shown is
// what the frame already holds; the buttons switch tabs, open a dialog or
// start the frame's speed test.
import { useLang } from "../../i18n/useLang";
import { OutagePanel, TodayPanel, UpdatesPanel } from "./DayPanels";
import { FeaturesSection } from "./FeaturesSection";
import type { OverviewViewProps } from "./overviewProps";
import { ProviderPanel } from "./ProviderPanel";
import { QuotaPanel } from "./QuotaPanel";
import { useOverview } from "./useOverview";
import "./overview.css";

export type { OverviewViewProps } from "./overviewProps";

export function OverviewView(p: OverviewViewProps) {
  const { isArabic } = useLang();
  return (
    <div className="overview tab-column tab-column-snug" data-testid="tab-overview" dir={isArabic ? "rtl" : "ltr"}>
      <QuotaPanel {...p} />
      <ProviderPanel {...p} />
      <div className="ov-pair">
        <TodayPanel {...p} />
        <UpdatesPanel {...p} />
      </div>
      <FeaturesSection {...p} />
      <OutagePanel {...p} />
    </div>
  );
}

export function OverviewTab() {
  return <OverviewView {...useOverview()} />;
}
