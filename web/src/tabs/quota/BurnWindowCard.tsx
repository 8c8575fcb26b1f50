// The last days of a cycle with quota to spare: unpause the updates so the
// expiring gigabytes go to them.
import { Flame } from "lucide-react";
import { Panel } from "../../components";
import { isolate } from "../../text/bidi";
import { useLang } from "../../i18n/useLang";
import type { QuotaFigures } from "../../quota/quotaLogic";
import type { QuotaTabState } from "./useQuotaTab";

// The program's refusals of the unpause, as it words them, in both languages.
export const ABSORB_REFUSALS: Record<string, string> = {
  "Updates stay paused until the last 3 days of your billing cycle.": `تبقى التحديثات متوقفة حتى آخر ${isolate("3")} أيام من دورة الفوترة.`,
  "Updates stay paused: less than 3 GB of your quota is left.": `تبقى التحديثات متوقفة: تبقّى من حصتك أقل من ${isolate("3 GB")}.`,
};

// Any other failure (the cycle's usage cannot be read) keeps the program's
// words, isolated inside the Arabic sentence.
function refusalText(error: string, isArabic: boolean): string {
  if (!isArabic) return error;
  return ABSORB_REFUSALS[error] ?? `تعذّر استئناف التحديثات: ${isolate(error)}`;
}

export function BurnWindowCard({ f, burn }: { f: QuotaFigures; burn: QuotaTabState["burn"] }) {
  const { t, isArabic } = useLang();
  const tx = (en: string, ar: string) => (isArabic ? ar : en);
  const refusal = burn.error && refusalText(burn.error, isArabic);
  return (
    <Panel className="quota-burn stack" accent="amber">
      <div className="quota-card-head" data-testid="quota-burn">
        <Flame size={18} aria-hidden />
        <h3>{t("quota.burnWindowTitle")}</h3>
        <span className="quota-badge quota-badge-amber">{t("quota.burnWindowBadge")}</span>
      </div>
      <p>{t("quota.burnWindowDesc", { gb: f.remainingGb.toFixed(1), days: Math.max(1, Math.ceil(f.daysLeft)) })}</p>
      <p className="quota-small">
        {tx(
          "Unpauses Windows Updates & system tasks to absorb expiring gigabytes with OS patches before your quota resets.",
          `يستأنف تحديثات ${isolate("Windows")} ومهام النظام لتستهلك الغيغابايتات التي ستنتهي صلاحيتها في تحديثات النظام قبل تجديد حصتك.`,
        )}
      </p>
      {burn.done ? (
        <span className="quota-badge quota-badge-emerald" data-testid="quota-burn-done">
          {tx("Updates Unpaused (Absorbing)", "استُؤنفت التحديثات (تستهلك الحصة)")}
        </span>
      ) : (
        <button type="button" className="button-primary" disabled={burn.busy} onClick={() => void burn.absorbNow()}>
          {t("quota.absorbQuotaNow")}
        </button>
      )}
      {refusal && !burn.done && (
        <p className="quota-error" role="alert" dir="auto" data-testid="quota-burn-error">
          {refusal}
        </p>
      )}
    </Panel>
  );
}
