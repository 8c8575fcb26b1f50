// Start with the computer, the download hand-off listener, and the language.
import { Monitor } from "lucide-react";
import { SettingsRow, SettingsSection, SwitchRow } from "../../components";
import { useLang } from "../../i18n/useLang";
import type { SettingsData } from "./useSettingsLoad";
import type { SettingsSwitches } from "./useSettingsSwitches";

export function SystemSection({ data, switches }: { data: SettingsData; switches: SettingsSwitches }) {
  const { t, lang, setLang } = useLang();
  const { autostart, stats } = data;
  const { toggleAutostart } = switches;
  const port = stats?.listener_port ?? 52140;
  return (
    <SettingsSection
      icon={<Monitor size={17} />}
      title={t("settings.systemSettings")}
      subtitle={t("settings.systemSubtitle")}
    >
      <SwitchRow
        title={t("settings.startWithWindows")}
        description={t("settings.startWithWindowsDesc")}
        id="autostart-toggle"
        checked={autostart}
        onChange={(v) => void toggleAutostart(v)}
      />
      <div className="settings-box">
        <div className="settings-box-title">
          {t("settings.extensionTitle")}
          <span className={`pill ${stats?.listener_active ? "pill-ok" : "pill-off"}`}>
            {stats?.listener_active
              ? `${t("glance.ready", { defaultValue: "Ready" })} · Port ${port}`
              : t("common.offline")}
          </span>
        </div>
        <div className="settings-row-desc">
          <strong>{t("settings.dlBridgeTitle")}</strong> {t("settings.dlBridgeDesc")}{" "}
          <code dir="ltr">127.0.0.1:{port}/handoff</code> • {t("settings.extensionDesc")}
        </div>
      </div>
      <SettingsRow
        title={t("settings.language")}
        description={t("settings.languageDesc")}
        control={
          <div className="settings-choice" role="group" aria-label={t("settings.language")}>
            {(
              [
                ["en", "English"],
                ["ar", "العربية"],
              ] as const
            ).map(([code, name]) => (
              <button
                key={code}
                type="button"
                lang={code}
                className={`settings-choice-button${lang === code ? " settings-choice-active" : ""}`}
                aria-pressed={lang === code}
                onClick={() => setLang(code)}
              >
                {name}
              </button>
            ))}
          </div>
        }
      />
    </SettingsSection>
  );
}
