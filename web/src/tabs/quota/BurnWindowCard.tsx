// The last days of a cycle with quota to spare: unpause the updates so the
// expiring gigabytes go to them.
import { Flame } from "lucide-react";
import { Panel } from "../../components";
import { useLang } from "../../i18n/useLang";
import type { QuotaFigures } from "../../quota/quotaLogic";
import type { QuotaTabState } from "./useQuotaTab";

export function BurnWindowCard({ f, burn }: { f: QuotaFigures; burn: QuotaTabState["burn"] }) {
  const { t } = useLang();
  return (
    <Panel className="quota-burn stack" accent="amber">
      <div className="quota-card-head" data-testid="quota-burn">
        <Flame size={18} aria-hidden />
        <h3>{t("quota.burnWindowTitle")}</h3>
        <span className="quota-badge quota-badge-amber">{t("quota.burnWindowBadge")}</span>
      </div>
      <p>{t("quota.burnWindowDesc", { gb: f.remainingGb.toFixed(1), days: Math.max(1, Math.ceil(f.daysLeft)) })}</p>
      <p className="quota-small" dir="auto">
        Unpauses Windows Updates & system tasks to absorb expiring gigabytes with OS patches before your quota resets.
      </p>
      {burn.done ? (
        <span className="quota-badge quota-badge-emerald">Updates Unpaused (Absorbing)</span>
      ) : (
        <button type="button" className="button-primary" disabled={burn.busy} onClick={() => void burn.absorbNow()}>
          {t("quota.absorbQuotaNow")}
        </button>
      )}
      {burn.error && !burn.done && (
        <p className="quota-error" role="alert" dir="auto" data-testid="quota-burn-error">
          {burn.error}
        </p>
      )}
    </Panel>
  );
}
