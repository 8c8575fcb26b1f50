// The overview reads everything from the frame's shared state.
import { useLang } from "../../i18n/useLang";
import { ComingPanel } from "../ComingPanel";

export function OverviewTab() {
  const { t } = useLang();
  return <ComingPanel title={t("nav.overview")} testId="tab-overview" />;
}
