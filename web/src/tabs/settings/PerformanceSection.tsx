// Gaming priority, tray suspension, the light mode, and metered mode.
import { Cpu } from "lucide-react";
import { SettingsSection, SwitchRow } from "../../components";
import { useLang } from "../../i18n/useLang";
import type { SettingsData } from "./useSettingsLoad";
import type { SettingsSwitches } from "./useSettingsSwitches";

export function PerformanceSection({ data, switches }: { data: SettingsData; switches: SettingsSwitches }) {
  const { t } = useLang();
  const { gaming, metered } = data;
  const {
    toggleGaming,
    autoSuspend,
    toggleAutoSuspend,
    lowResource,
    toggleLowResource,
    meteredBusy,
    setConfirmMetered,
    setMeteredMode,
  } = switches;
  return (
    <SettingsSection
      icon={<Cpu size={17} />}
      title={t("settings.gamingModeTitle")}
      subtitle={t("settings.gamingModeSubtitle")}
    >
      <SwitchRow
        title={t("settings.ecoQos")}
        description={t("settings.ecoQosDesc")}
        badge="RECOMMENDED"
        id="gaming-mode-toggle"
        checked={gaming}
        onChange={toggleGaming}
      />
      <SwitchRow
        title={t("settings.autoSuspendTray")}
        description={t("settings.autoSuspendTrayDesc")}
        id="auto-suspend-toggle"
        checked={autoSuspend}
        onChange={toggleAutoSuspend}
      />
      <SwitchRow
        title={t("settings.lowResourceGpu")}
        description={t("settings.lowResourceGpuDesc")}
        badge={lowResource ? "ACTIVE" : undefined}
        id="low-resource-toggle"
        checked={lowResource}
        onChange={toggleLowResource}
      />
      <SwitchRow
        title={t("settings.meteredConn")}
        description={t("settings.meteredConnDesc")}
        badge={metered ? "METERED ACTIVE" : undefined}
        id="metered-mode-toggle-btn"
        checked={metered}
        disabled={meteredBusy}
        onChange={(v) => (v ? setConfirmMetered(true) : void setMeteredMode(false))}
      />
    </SettingsSection>
  );
}
