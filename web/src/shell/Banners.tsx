// The banners under the title bar: usage figures that cannot be read, an
// update, a recent update.
import { CircleArrowUp, DatabaseZap, Sparkles, X } from "lucide-react";
import { IconButton } from "../components";
import { useLang } from "../i18n/useLang";
import { useShell } from "./ShellProvider";

export function Banners() {
  const shell = useShell();
  const { t } = useLang();
  const { update } = shell;
  return (
    <>
      {shell.data.usageError && (
        <div className="banner banner-usage-error" role="alert" data-testid="usage-read-error">
          <DatabaseZap size={18} aria-hidden />
          <div className="banner-text">
            <strong>{t("usage.readErrorTitle")}</strong>
            <span className="banner-notes">
              {/* Figures read before stay on show; where none were, the views show dashes. */}
              {t(
                shell.derived.quotaUnread && shell.derived.usageUnread
                  ? "usage.readErrorNoneDesc"
                  : "usage.readErrorDesc",
              )}
            </span>
            <bdi className="banner-notes banner-detail">{shell.data.usageError}</bdi>
          </div>
        </div>
      )}
      {update && !shell.updateBannerDismissed && (
        <div className="banner banner-update" role="status" data-testid="update-banner">
          <CircleArrowUp size={18} aria-hidden />
          <div className="banner-text">
            <strong>{t("updates.bannerTitle", { version: update.latest_version })}</strong>
            {update.release_notes && <span className="banner-notes">— {update.release_notes}</span>}
          </div>
          <button type="button" className="button-ghost" onClick={() => shell.setActiveTab("settings")}>
            {t("updates.viewDetails")}
          </button>
          <button
            type="button"
            className="button-primary"
            disabled={shell.staging}
            onClick={() => void shell.applyUpdate()}
          >
            {shell.staging ? t("updates.updating") : t("updates.restartToApply")}
          </button>
          <IconButton label="Dismiss" onClick={shell.dismissUpdateBanner}>
            ✕
          </IconButton>
        </div>
      )}
      {shell.recentlyUpdated && !shell.recentBannerDismissed && (
        <div className="banner banner-updated" role="status" data-testid="updated-banner">
          <Sparkles size={18} aria-hidden />
          <div className="banner-text">
            <strong>{t("updates.recentlyUpdatedTitle", { version: shell.version })}</strong>
            <span className="banner-notes">{t("updates.recentlyUpdatedDesc")}</span>
          </div>
          <button type="button" className="button-ghost" onClick={shell.dismissRecentBanner}>
            <X size={14} aria-hidden />
            {t("updates.dismiss")}
          </button>
        </div>
      )}
    </>
  );
}
