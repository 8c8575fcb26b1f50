import type { HouseholdTabProps } from "../../shell/viewProps";
import { useLang } from "../../i18n/useLang";
import { ComingPanel } from "../ComingPanel";

export function HouseholdTab(_props: HouseholdTabProps) {
  const { t } = useLang();
  return <ComingPanel title={t("nav.household")} testId="tab-household" />;
}
