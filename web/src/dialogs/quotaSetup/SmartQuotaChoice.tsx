// The Smart Quota side of the set-up: activation where the provider's
// portal is supported, else the detected network and the way to a manual plan.
import { CheckCircle2, Info, Zap } from "lucide-react";
import { isolateName, type Foreign } from "../../format";
import { useLang } from "../../i18n/useLang";
import { IspLogo, hasSelfCarePortal } from "../../isp";
import { FALLBACK_PORTAL_ISP } from "../../quota/quotaLogic";
import { isPlaceholder } from "../../shell/derived";
import type { QuotaSetup } from "./useQuotaSetup";

export function SmartQuotaChoice({
  setup,
  detectedIspName,
  detectedCountry,
}: {
  setup: QuotaSetup;
  detectedIspName: Foreign;
  detectedCountry: Foreign | null;
}) {
  const { t } = useLang();
  const { busy, activated, error } = setup;
  const weDetected = hasSelfCarePortal(detectedIspName);
  // The frame's "Detecting ISP..." and the like are no ISP.
  const ispKnown = !isPlaceholder(detectedIspName) && detectedIspName !== "Detecting ISP...";

  return (
    <div className="quota-setup-smart stack">
      {weDetected ? (
        <div className="quota-setup-card quota-setup-card-we">
          <div className="quota-card-head">
            <IspLogo name={FALLBACK_PORTAL_ISP} size="lg" />
            <div>
              <strong>{t("quotaSetup.weDetected")}</strong>
              <p className="quota-small">{t("quotaSetup.selfCareSupported")}</p>
            </div>
            <span className="quota-badge quota-badge-emerald">{t("quotaSetup.liveSyncReady")}</span>
          </div>
          <p className="muted-text">{t("quotaSetup.weSyncDesc")}</p>
          <button
            type="button"
            className="button-primary"
            disabled={busy || activated}
            onClick={() => void setup.activate()}
            data-testid="activate-smart"
          >
            {activated ? (
              <>
                <CheckCircle2 size={14} aria-hidden /> {t("quotaSetup.smartQuotaActivated")}
              </>
            ) : busy ? (
              t("quotaSetup.activating")
            ) : (
              <>
                <Zap size={14} aria-hidden /> {t("quotaSetup.activateForWe")}
              </>
            )}
          </button>
        </div>
      ) : (
        <div className="quota-setup-card">
          <div className="quota-card-head">
            <IspLogo name={FALLBACK_PORTAL_ISP} size="lg" />
            <div>
              <span className="quota-small">{t("quotaSetup.smartQuotaAvailable")}</span>
              <strong> {FALLBACK_PORTAL_ISP}</strong>
            </div>
            <span className="quota-badge quota-badge-grey">{t("quotaSetup.notSupportedHere")}</span>
          </div>
          <p className="muted-text">{t("quotaSetup.smartQuotaDesc")}</p>
          <p className="muted-text">
            {t("quotaSetup.detectedNetwork", {
              isp: ispKnown ? isolateName(detectedIspName) : "Unknown / Other ISP",
              country: isolateName(detectedCountry),
            })}
          </p>
          <p className="muted-text">{t("quotaSetup.nonWeNotice")}</p>
          <button type="button" className="button-primary" onClick={() => setup.setTab("manual")}>
            {t("quotaSetup.switchToManual")}
          </button>
        </div>
      )}
      <p className="quota-small quota-tip">
        <Info size={12} aria-hidden /> {t("quotaSetup.extensionTip")}
      </p>
      {error && (
        <p className="quota-error" role="alert" dir="auto">
          {error}
        </p>
      )}
    </div>
  );
}
