import type { UsageTabProps } from "../../shell/viewProps";
import { useLang } from "../../i18n/useLang";
import { ComingPanel } from "../ComingPanel";

export function UsageTab(_props: UsageTabProps) {
  const { t } = useLang();
  return <ComingPanel title={t("nav.usage")} testId="tab-usage" />;
}
