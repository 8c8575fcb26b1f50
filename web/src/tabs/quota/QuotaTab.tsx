// The quota tab: what is left of the plan and where the month is heading,
// the provider's synced account, the last days' burn window, the top-up
// calculator and the Windows update delayer.
import { RefreshCw } from "lucide-react";
import { IconButton } from "../../components";
import { useLang } from "../../i18n/useLang";
import "../../quota/quota.css";
import type { QuotaTabProps } from "../../shell/viewProps";
import { BurnWindowCard } from "./BurnWindowCard";
import { DelayerCard } from "./DelayerCard";
import "./quota.css";
import { QuotaHero } from "./QuotaHero";
import { SmartQuotaCard } from "./SmartQuotaCard";
import { TopUpCalculator } from "./TopUpCalculator";
import { openPortal, useQuotaTab } from "./useQuotaTab";

export function QuotaTab(props: QuotaTabProps) {
  const { quota, onRefresh, unlimited, onOpenQuotaSetup } = props;
  const { t, isArabic } = useLang();
  const state = useQuotaTab(props);
  const { f, portal, portalIsp, smartCardShown } = state;

  return (
    <div className="quota-tab tab-column" dir={isArabic ? "rtl" : "ltr"} data-testid="tab-quota">
      <QuotaHero
        quota={quota}
        f={f}
        unlimited={unlimited}
        resetDay={props.resetDay ?? null}
        onOpenQuotaSetup={onOpenQuotaSetup}
      />
      {smartCardShown && <SmartQuotaCard state={state} onOpenQuotaSetup={onOpenQuotaSetup} />}
      {f.burnWindow && <BurnWindowCard f={f} burn={state.burn} />}
      <TopUpCalculator
        f={f}
        unlimited={unlimited}
        portalIsp={portalIsp}
        onRecharge={smartCardShown ? () => void openPortal(portal.url) : null}
      />
      <DelayerCard quota={quota} f={f} unlimited={unlimited} delayer={state.delayer} />
      <IconButton className="quota-refresh" label={t("common.refresh")} onClick={onRefresh}>
        <RefreshCw size={14} aria-hidden />
      </IconButton>
    </div>
  );
}
