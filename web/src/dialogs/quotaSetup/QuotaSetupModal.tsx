// The monthly quota set-up: Smart Quota, kept in step with the provider's
// portal, or a manual plan (capped with a reset day and the use so far, or
// unmetered).
import { Modal } from "../../components";
import { useLang } from "../../i18n/useLang";
import "../../quota/quota.css";
import type { QuotaSetupModalProps } from "../../shell/viewProps";
import { ManualPlanForm } from "./ManualPlanForm";
import "./quotaSetup.css";
import { SmartQuotaChoice } from "./SmartQuotaChoice";
import { useQuotaSetup, type SetupTab } from "./useQuotaSetup";

export function QuotaSetupModal({
  open,
  onClose,
  onSaved,
  config,
  detectedIspName,
  detectedCountry,
  initialTab,
}: QuotaSetupModalProps & { initialTab?: SetupTab }) {
  const { t } = useLang();
  const setup = useQuotaSetup({ open, onClose, onSaved, config, initialTab });
  if (!open) return null;

  return (
    <Modal title={t("quotaSetup.title")} onClose={onClose} testId="quota-setup">
      <p className="muted-text">{t("quotaSetup.subtitle")}</p>
      <div className="quota-setup-tabs" role="tablist">
        {(["smart", "manual"] as const).map((id) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={setup.tab === id}
            className={`quota-setup-tab${setup.tab === id ? " quota-setup-tab-active" : ""}`}
            onClick={() => setup.setTab(id)}
          >
            {id === "smart" ? t("quotaSetup.tabSmartQuota") : t("quotaSetup.tabManualPlan")}
          </button>
        ))}
      </div>
      {setup.tab === "smart" ? (
        <SmartQuotaChoice setup={setup} detectedIspName={detectedIspName} detectedCountry={detectedCountry} />
      ) : (
        <ManualPlanForm setup={setup} onCancel={onClose} />
      )}
    </Modal>
  );
}
