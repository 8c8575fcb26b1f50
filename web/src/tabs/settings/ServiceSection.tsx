// The background service's state and buttons, and the uninstaller.
import { Power, RefreshCw, Server, Trash2 } from "lucide-react";
import type { ServiceStatus } from "../../bridge/records";
import { SettingsRow, SettingsSection } from "../../components";
import { useLang } from "../../i18n/useLang";
import { MessageLine } from "./MessageLine";
import type { ServiceControl } from "./useServiceControl";

export function ServiceSection({ service, control }: { service: ServiceStatus | null; control: ServiceControl }) {
  const { t } = useLang();
  const { serviceMessage, serviceBusy, runServiceAction, busyLabel, setConfirmUninstall } = control;
  const running = !!service?.is_running;
  const serviceBadge = running
    ? t("settings.serviceActive")
    : service?.is_installed
      ? t("settings.serviceStopped")
      : t("settings.serviceNotInstalled");
  return (
    <SettingsSection
      icon={<Server size={17} />}
      title={t("settings.serviceTitle")}
      subtitle={t("settings.serviceSubtitle")}
      badge={serviceBadge}
    >
      <MessageLine message={serviceMessage} />
      <SettingsRow
        title={t("settings.serviceControls")}
        description={t("settings.serviceControlsDesc")}
        control={
          <div className="settings-buttons">
            {running ? (
              <button
                id="stop-service-btn"
                type="button"
                className="button-ghost"
                disabled={!!serviceBusy}
                onClick={() => void runServiceAction("stop")}
              >
                <Power size={14} /> {busyLabel("stop", t("settings.stopService"))}
              </button>
            ) : (
              <button
                id="start-service-btn"
                type="button"
                className="button-primary"
                disabled={!!serviceBusy}
                onClick={() => void runServiceAction("start")}
              >
                <Power size={14} /> {busyLabel("start", t("settings.startService"))}
              </button>
            )}
            {running && (
              <button
                id="restart-service-btn"
                type="button"
                className="button-ghost"
                disabled={!!serviceBusy}
                onClick={() => void runServiceAction("restart")}
              >
                <RefreshCw size={14} /> {busyLabel("restart", t("settings.restartService"))}
              </button>
            )}
            <button
              id="install-service-btn"
              type="button"
              className="button-ghost"
              disabled={!!serviceBusy}
              title="Re-register BroltNetworkService in Windows Service Control Manager"
              onClick={() => void runServiceAction("install")}
            >
              {busyLabel("install", t("settings.repairService"))}
            </button>
          </div>
        }
      />
      <div className="settings-box settings-box-danger">
        <div className="settings-row-text">
          <div className="settings-box-title">{t("settings.uninstallApp")}</div>
          <div className="settings-row-desc">{t("settings.uninstallDesc")}</div>
        </div>
        <button
          id="launch-uninstaller-btn"
          type="button"
          className="button-danger"
          onClick={() => setConfirmUninstall(true)}
        >
          <Trash2 size={14} /> {t("settings.uninstallApp")}
        </button>
      </div>
    </SettingsSection>
  );
}
