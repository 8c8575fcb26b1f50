import type { QuotaTabProps } from "../../shell/viewProps";
import { useLang } from "../../i18n/useLang";
import { ComingPanel } from "../ComingPanel";

export function QuotaTab(_props: QuotaTabProps) {
  const { t } = useLang();
  return <ComingPanel title={t("nav.quota")} testId="tab-quota" />;
}
