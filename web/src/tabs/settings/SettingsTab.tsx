import type { SettingsTabProps } from "../../shell/viewProps";
import { useLang } from "../../i18n/useLang";
import { ComingPanel } from "../ComingPanel";

export function SettingsTab(_props: SettingsTabProps) {
  const { t } = useLang();
  return <ComingPanel title={t("nav.settings")} testId="tab-settings" />;
}
