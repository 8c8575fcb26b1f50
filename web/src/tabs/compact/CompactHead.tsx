// The widget's title bar: the brand, the update and service pills, and
// refresh, settings and close-to-tray.
import { RefreshCw, Settings, X } from "lucide-react";
import { hideWindow } from "../../bridge/program";
import { IconButton } from "../../components";
import { useLang } from "../../i18n/useLang";
import type { CompactViewProps } from "../../shell/viewProps";
import { openDashboard } from "./useWidget";

type HeadProps = Pick<
  CompactViewProps,
  "service" | "availableUpdate" | "recentlyUpdated" | "onApplyUpdate" | "refreshing" | "onRefresh"
>;

export function CompactHead({
  service,
  availableUpdate,
  recentlyUpdated,
  onApplyUpdate,
  refreshing,
  onRefresh,
}: HeadProps) {
  const { t } = useLang();
  const pill = service?.is_running
    ? { text: t("compact.activePill"), tone: "ok" }
    : service?.is_installed
      ? { text: t("compact.standbyPill"), tone: "warn" }
      : { text: t("compact.offlinePill"), tone: "off" };
  return (
    <header className="compact-head" data-drag-region>
      <img className="brand-logo" src="/brolt-logo.png" alt="Brolt" width={22} height={22} />
      <span className="brand-name">Brolt</span>
      {availableUpdate ? (
        <button
          type="button"
          className="pill pill-update"
          title={`v${availableUpdate.latest_version} available · Click to apply`}
          onClick={onApplyUpdate}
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
      <IconButton label={t("compact.refreshTitle")} disabled={refreshing} onClick={onRefresh}>
        <RefreshCw size={15} className={refreshing ? "spin" : undefined} />
      </IconButton>
      <IconButton label={t("nav.settings")} onClick={() => openDashboard("settings")}>
        <Settings size={15} />
      </IconButton>
      <IconButton label={t("topbar.closeToTray")} onClick={() => hideWindow("main").catch(() => {})}>
        <X size={15} />
      </IconButton>
    </header>
  );
}
