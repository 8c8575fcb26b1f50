// The dashboard's title bar: brand and version, the update button or the
// recently-updated badge, the service state, the account, refresh and the
// window buttons. Everything but the controls drags the window.
import { Minus, RefreshCw, X } from "lucide-react";
import { useCallback } from "react";
import { IconButton } from "../components";
import { AccountButton } from "../dialogs/auth/AccountButton";
import { useLang } from "../i18n/useLang";
import { useShell } from "./ShellProvider";

export function Header() {
  const shell = useShell();
  const { t } = useLang();
  const { closeDialog } = shell;
  const closeMenu = useCallback(() => closeDialog("accountMenu"), [closeDialog]);
  const { update, service } = { update: shell.update, service: shell.data.service };
  const state = service?.is_running
    ? { text: t("topbar.monitoring"), tone: "ok" }
    : service?.is_installed
      ? { text: t("common.stopped"), tone: "warn" }
      : { text: t("topbar.offline"), tone: "off" };
  return (
    <header className="topbar" data-drag-region>
      <div className="topbar-brand">
        <img className="brand-logo" src="/brolt-logo.png" alt="" width={26} height={26} />
        <span className="brand-name">Brolt</span>
        <span className="brand-version" data-testid="version">
          {shell.version ? `v${shell.version}` : ""}
        </span>
        {update ? (
          <button
            type="button"
            className="pill pill-update"
            title={`v${update.latest_version} ready · Click to restart`}
            disabled={shell.staging}
            onClick={() => void shell.applyUpdate()}
          >
            {shell.staging ? t("updates.updating") : `v${update.latest_version} ${t("updates.readyToRestart")}`}
          </button>
        ) : (
          shell.recentlyUpdated && (
            <span className="pill pill-updated" title={t("updates.recentlyUpdatedTitle", { version: shell.version })}>
              {t("updates.recentlyUpdated")}
            </span>
          )
        )}
        <span className={`service-state service-${state.tone}`} data-testid="service-state">
          <span className="service-dot" aria-hidden />
          {state.text}
        </span>
      </div>
      <div className="topbar-controls">
        <AccountButton
          user={shell.user}
          menuOpen={shell.dialogs.accountMenu}
          onSignIn={() => shell.openDialog("auth")}
          onAccountMenu={() => shell.openDialog("accountMenu")}
          onCloseMenu={closeMenu}
        />
        <IconButton label={t("topbar.refresh")} disabled={shell.refreshing} onClick={() => void shell.refresh(true)}>
          <RefreshCw size={16} className={shell.refreshing ? "spin" : undefined} />
        </IconButton>
        <IconButton label={t("topbar.minimize")} onClick={() => void shell.minimizeWindow()}>
          <Minus size={16} />
        </IconButton>
        <IconButton
          label={t("topbar.closeToTray")}
          className="icon-button-close"
          onClick={() => void shell.closeToTray()}
        >
          <X size={16} />
        </IconButton>
      </div>
    </header>
  );
}
