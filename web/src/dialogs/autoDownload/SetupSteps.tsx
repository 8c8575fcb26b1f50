// The three steps that set the browser extension up.
import { Activity, Download, Plug } from "lucide-react";
import { openUrl } from "../../bridge";
import { pageSettings } from "../../backend/settings";
import { useLang } from "../../i18n/useLang";

export function openExtensionStore() {
  const url = pageSettings().extensionStoreUrl;
  const fallback = () => window.open(url, "_blank", "noopener,noreferrer");
  openUrl(url).catch(fallback);
}

export function SetupSteps() {
  const { t } = useLang();
  return (
    <>
      <h3 className="dl-steps-title">{t("autoDlModal.stepsTitle")}</h3>
      <ol className="dl-steps">
        <li>
          <span className="dl-step-icon">
            <Plug size={16} aria-hidden />
          </span>
          <div>
            <b>{t("autoDlModal.step1Title")}</b>
            <p>
              {t("autoDlModal.step1Prefix")}{" "}
              <button
                type="button"
                className="dl-link"
                title={t("autoDlModal.openStoreTip")}
                onClick={openExtensionStore}
              >
                {t("autoDlModal.extensionWord")}
              </button>{" "}
              {t("autoDlModal.step1Suffix")}
            </p>
            <button type="button" className="button-primary" onClick={openExtensionStore} data-testid="open-store">
              {t("autoDlModal.openStoreBtn")}
            </button>
          </div>
        </li>
        <li>
          <span className="dl-step-icon">
            <Activity size={16} aria-hidden />
          </span>
          <div>
            <b>{t("autoDlModal.step2Title")}</b>
            <p>{t("autoDlModal.step2Desc")}</p>
            <p className="dl-chips">
              <span className="pill pill-ok" dir="ltr">
                Auto-Handoff: Ready for large downloads
              </span>
              <span className="pill" dir="ltr">
                Zero Setup Required
              </span>
            </p>
          </div>
        </li>
        <li>
          <span className="dl-step-icon">
            <Download size={16} aria-hidden />
          </span>
          <div>
            <b>{t("autoDlModal.step3Title")}</b>
            <p>{t("autoDlModal.step3Desc")}</p>
            <p className="dl-chips">
              <span className="pill" dir="ltr">
                Interception Threshold
              </span>
              <span className="pill pill-update" dir="ltr">
                ≥ 50 MB Auto-Route
              </span>
            </p>
          </div>
        </li>
      </ol>
    </>
  );
}
