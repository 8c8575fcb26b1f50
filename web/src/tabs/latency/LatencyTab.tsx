import type { LatencyTabProps } from "../../shell/viewProps";
import { useLang } from "../../i18n/useLang";
import { ComingPanel } from "../ComingPanel";

export function LatencyTab(_props: LatencyTabProps) {
  const { t } = useLang();
  return <ComingPanel title={t("nav.latency")} testId="tab-latency" />;
}
