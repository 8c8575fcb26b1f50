import type { OptimizerTabProps } from "../../shell/viewProps";
import { useLang } from "../../i18n/useLang";
import { ComingPanel } from "../ComingPanel";

export function OptimizerTab(_props: OptimizerTabProps) {
  const { t } = useLang();
  return <ComingPanel title={t("nav.optimizer")} testId="tab-optimizer" />;
}
