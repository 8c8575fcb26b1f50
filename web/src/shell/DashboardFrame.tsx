// The dashboard window: title bar, banners, sidebar, the active tab with the
// outage card above it, the status column and the dialogs.
import { useCallback } from "react";
import { useAuth } from "../auth/useAuth";
import { AutoDownloaderModal } from "../dialogs/autoDownload/AutoDownloaderModal";
import { AuthModal } from "../dialogs/auth/AuthModal";
import { BetaBadge } from "../components";
import { LocationPickerSlot } from "../dialogs/locationPicker/LocationPickerSlot";
import { QuotaSetupModal } from "../dialogs/quotaSetup/QuotaSetupModal";
import { useLang } from "../i18n/useLang";
import { DownloadsTab } from "../tabs/downloads/DownloadsTab";
import { HouseholdTab } from "../tabs/household/HouseholdTab";
import { LatencyTab } from "../tabs/latency/LatencyTab";
import { OptimizerTab } from "../tabs/optimizer/OptimizerTab";
import { OverviewTab } from "../tabs/overview/OverviewTab";
import { StatusColumn } from "../tabs/overview/StatusColumn";
import { QuotaTab } from "../tabs/quota/QuotaTab";
import { SettingsTab } from "../tabs/settings/SettingsTab";
import { ShieldTab } from "../tabs/shield/ShieldTab";
import { SpeedTab } from "../tabs/speed/SpeedTab";
import { UsageTab } from "../tabs/usage/UsageTab";
import { Banners } from "./Banners";
import { BetaChecklistDialog, ConsentDialog } from "./BetaDialogs";
import { Header } from "./Header";
import { OutageCard } from "./OutageCard";
import { Sidebar } from "./Sidebar";
import { useShell, type Shell } from "./ShellProvider";
import { KEYS, readStored } from "../storage/storage";

function ActiveTab({ shell }: { shell: Shell }) {
  const { data, derived } = shell;
  const refresh = () => void shell.refresh(true);
  const openQuotaSetup = () => shell.openDialog("quotaSetup");
  switch (shell.activeTab) {
    case "overview":
      return <OverviewTab />;
    case "usage":
      return (
        <UsageTab
          usage={data.usage}
          onRefresh={refresh}
          refreshing={shell.refreshing}
          quickFilter={shell.usageFilter}
          onQuickFilter={shell.setUsageFilter}
          service={data.service}
          quota={data.quota}
          plan={data.plan}
          usageUnread={derived.usageUnread}
          onOpenQuotaSetup={openQuotaSetup}
        />
      );
    case "downloads":
      return (
        <DownloadsTab
          latestPing={derived.pingMs > 0 ? derived.pingMs : (derived.newestSample?.ping_ms ?? null)}
          latestDownloadMbps={
            derived.downloadMbps > 0 ? derived.downloadMbps : (derived.newestSpeedRow?.download_mbps ?? null)
          }
          onOpenAutoDownload={() => shell.openDialog("autoDownload")}
        />
      );
    case "speed":
      return <SpeedTab latency={data.latency} speed={data.speed} speedError={data.speedError} onRefresh={refresh} />;
    case "latency":
      return (
        <LatencyTab
          latency={data.latency}
          latencyError={data.latencyError}
          onRefresh={refresh}
          detectedIspName={derived.detectedIspName}
          detectedCountry={derived.detectedCountry}
          district={data.meta?.district || readStored(KEYS.district)}
        />
      );
    case "quota":
      return (
        <QuotaTab
          quota={data.quota}
          plan={data.plan}
          quotaUnread={derived.quotaUnread}
          resetDay={derived.resetDay}
          usage={data.usage}
          onRefresh={refresh}
          unlimited={derived.unlimited}
          syncedRow={data.syncedRow}
          user={shell.user}
          onOpenQuotaSetup={openQuotaSetup}
          detectedIspName={derived.detectedIspName}
          detectedCountry={derived.detectedCountry}
        />
      );
    case "household":
      return (
        <HouseholdTab user={shell.user} syncedRow={data.syncedRow} onOpenSignIn={() => shell.openDialog("auth")} />
      );
    case "optimizer":
      return <OptimizerTab unlimited={derived.unlimited} />;
    case "shield":
      return <ShieldTab />;
    case "settings":
      return (
        <SettingsTab user={shell.user} syncedRow={data.syncedRow} onSaved={refresh} onOpenQuotaSetup={openQuotaSetup} />
      );
    default:
      return null;
  }
}

export function DashboardFrame() {
  const shell = useShell();
  const auth = useAuth();
  const { isArabic } = useLang();
  const { closeDialog } = shell;
  const closeAuth = useCallback(() => closeDialog("auth"), [closeDialog]);
  return (
    <div
      className={shell.betaMode ? "dashboard dashboard-beta" : "dashboard"}
      dir={isArabic ? "rtl" : "ltr"}
      data-testid="dashboard"
    >
      <Header />
      <Banners />
      <div className="dashboard-body">
        <Sidebar />
        <main className="dashboard-main" data-testid="main-area">
          <OutageCard />
          <ActiveTab shell={shell} />
          <LocationPickerSlot />
        </main>
        <StatusColumn />
      </div>
      {shell.betaMode && (
        <div className="beta-corner">
          <BetaBadge onOpen={() => shell.openDialog("beta")} />
        </div>
      )}
      <AuthModal open={shell.dialogs.auth || auth.recovery} onClose={closeAuth} />
      {shell.betaMode && <BetaChecklistDialog />}
      <ConsentDialog />
      <AutoDownloaderModal
        open={shell.dialogs.autoDownload}
        onClose={() => shell.closeDialog("autoDownload")}
        downloaderStats={shell.data.downloaderStats}
        onReread={() => void shell.rereadDownloaderStats()}
      />
      <QuotaSetupModal
        open={shell.dialogs.quotaSetup && !shell.dialogs.consent}
        onClose={() => shell.closeDialog("quotaSetup")}
        onSaved={shell.planSaved}
        config={shell.data.plan ?? shell.data.quota?.config ?? null}
        detectedIspName={shell.derived.detectedIspName}
        detectedCountry={shell.derived.detectedCountry}
      />
    </div>
  );
}
