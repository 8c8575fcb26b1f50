import type { SpeedTabProps } from "../../shell/viewProps";
import { useLang } from "../../i18n/useLang";
import { ComingPanel } from "../ComingPanel";

export function SpeedTab(_props: SpeedTabProps) {
  const { t } = useLang();
  return <ComingPanel title={t("nav.speed")} testId="tab-speed" />;
}
