// The small window's view. Its head and foot are here; the cards between
// them arrive with the widget's own update.
import { LayoutDashboard, RefreshCw, Settings, X } from "lucide-react";
import { invoke } from "../../bridge";
import { useLang } from "../../i18n/useLang";
import type { CompactViewProps } from "../../shell/viewProps";
import { ComingPanel } from "../ComingPanel";

function openDashboard(tab: string) {
  invoke("open_dashboard_window", { tab }).catch((e) => console.error("Failed to open dashboard:", e));
}

export function CompactView(props: CompactViewProps) {
  const { t, isArabic } = useLang();
  const { service, availableUpdate, recentlyUpdated } = props;
  const pill = service?.is_running
    ? { text: t("compact.activePill"), tone: "ok" }
    : service?.is_installed
      ? { text: t("compact.standbyPill"), tone: "warn" }
      : { text: t("compact.offlinePill"), tone: "off" };
  return (
    <div className="compact" dir={isArabic ? "rtl" : "ltr"}>
      <header className="compact-head" data-drag-region>
        <img className="brand-logo" src="/brolt-logo.png" alt="Brolt" width={22} height={22} />
        <span className="brand-name">Brolt</span>
        {availableUpdate ? (
          <button
            type="button"
            className="pill pill-update"
            title={`v${availableUpdate.latest_version} available · Click to apply`}
            onClick={props.onApplyUpdate}
          >
            v{availableUpdate.latest_version}
          </button>
        ) : (
          recentlyUpdated && (
            <span className="pill pill-updated" title="Updated to latest version">
              UPDATED
            </span>
          )
        )}
        <span className={`pill pill-${pill.tone}`} data-testid="compact-service">
          {pill.text}
        </span>
        <span className="head-spacer" />
        <button
          type="button"
          className="icon-button"
          title={t("compact.refreshTitle")}
          aria-label={t("compact.refreshTitle")}
          disabled={props.refreshing}
          onClick={props.onRefresh}
        >
          <RefreshCw size={15} className={props.refreshing ? "spin" : undefined} />
        </button>
        <button
          type="button"
          className="icon-button"
          title={t("nav.settings")}
          aria-label={t("nav.settings")}
          onClick={() => openDashboard("settings")}
        >
          <Settings size={15} />
        </button>
        <button
          type="button"
          className="icon-button"
          title={t("topbar.closeToTray")}
          aria-label={t("topbar.closeToTray")}
          onClick={() => invoke("hide_window", { window: "main" }).catch(() => {})}
        >
          <X size={15} />
        </button>
      </header>
      <div className="compact-body">
        <ComingPanel title="Brolt" testId="compact-coming" />
      </div>
      <footer className="compact-foot">
        <button type="button" className="button-primary" onClick={() => openDashboard("overview")}>
          <LayoutDashboard size={15} aria-hidden />
          {t("compact.openDashboard")}
        </button>
      </footer>
    </div>
  );
}
