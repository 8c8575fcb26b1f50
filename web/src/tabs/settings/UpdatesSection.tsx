// The version, the update check, and a newer version to install.
import { RefreshCw } from "lucide-react";
import { SettingsRow, SettingsSection } from "../../components";
import { useLang } from "../../i18n/useLang";
import { MessageLine } from "./MessageLine";
import { releaseDate, versionLine } from "./settingsModel";
import type { UpdateCheck } from "./useUpdateCheck";

export function UpdatesSection({ version, updates }: { version: string | null; updates: UpdateCheck }) {
  const { t } = useLang();
  const { updateMessage, update, checking, staging, checkUpdates, applyUpdate } = updates;
  return (
    <SettingsSection
      icon={<RefreshCw size={17} />}
      title={t("settings.updatesTitle")}
      subtitle={t("settings.updatesSubtitle")}
      badge={version ? `v${version}` : t("common.na")}
    >
      <MessageLine message={updateMessage} />
      <SettingsRow
        title={versionLine(t, version)}
        description={t("settings.targetEndpoint")}
        control={
          <button
            id="check-updates-btn"
            type="button"
            className="button-ghost"
            disabled={checking || staging}
            onClick={() => void checkUpdates()}
          >
            <RefreshCw size={14} className={checking ? "spin" : undefined} />{" "}
            {checking ? t("settings.checkingUpdates") : t("settings.checkForUpdates")}
          </button>
        }
      />
      {update?.has_update && (
        <div className="settings-box settings-update">
          <div className="settings-box-title">{t("settings.versionAvailable", { version: update.latest_version })}</div>
          {releaseDate(update.pub_date) && <div className="settings-row-desc">{releaseDate(update.pub_date)}</div>}
          {update.release_notes && <p className="settings-release-notes">{update.release_notes}</p>}
          <button
            id="apply-update-btn"
            type="button"
            className="button-primary"
            disabled={staging}
            onClick={() => void applyUpdate()}
          >
            {staging ? t("settings.downloadingUpdate") : t("settings.installUpdate")}
          </button>
        </div>
      )}
    </SettingsSection>
  );
}
