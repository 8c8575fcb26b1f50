// The testing agreement every window asks for until the program has it on
// record. It has no close button: only accepting ends it.
import { useState } from "react";
import { recordBetaConsent } from "../../bridge/settings";
import { ModalFrame } from "../../components";
import { useLang } from "../../i18n/useLang";
import type { BetaConsentProps } from "../../shell/viewProps";
import "./beta.css";

const CATEGORIES = ["Process", "Speed", "Isp", "Device", "Quota", "Logs"] as const;

// A failure's own message; a plain text from the program has none.
function messageOf(e: unknown): string | null {
  if (e && typeof e === "object" && typeof (e as Error).message === "string" && (e as Error).message) {
    return (e as Error).message;
  }
  return null;
}

export function BetaConsent({ open, onAccepted }: BetaConsentProps) {
  const { t } = useLang();
  const [ticked, setTicked] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!open) return null;

  const accept = async () => {
    setSaving(true);
    setError(null);
    try {
      await recordBetaConsent(new Date().toISOString());
      onAccepted();
    } catch (e) {
      console.error("[BetaConsent] Failed to persist consent acknowledgment:", e);
      setError(messageOf(e) ?? "Failed to save consent acknowledgment");
    } finally {
      setSaving(false);
    }
  };

  return (
    <ModalFrame backdropClassName="beta-consent-backdrop" className="beta-consent" testId="beta-consent" onTop>
      <header className="beta-consent-head">
        <h2>
          {t("betaConsent.title")} <span className="pill pill-beta">{t("betaConsent.preRelease")}</span>
        </h2>
        <p>{t("betaConsent.subtitle")}</p>
      </header>
      <div className="beta-consent-body">
        <div className="beta-consent-alert">
          <strong>{t("betaConsent.alertTitle")}</strong>
          <span>{t("betaConsent.alertDesc")}</span>
        </div>
        <h3>{t("betaConsent.categoriesTitle")}</h3>
        <ul className="beta-consent-categories">
          {CATEGORIES.map((c) => (
            <li key={c}>
              <strong>{t(`betaConsent.cat${c}Title`)}</strong>
              <span>{t(`betaConsent.cat${c}Desc`)}</span>
            </li>
          ))}
        </ul>
        <div className="beta-consent-privacy">
          <strong>{t("betaConsent.privacyGuarantee")}</strong>
          <span>{t("betaConsent.privacyGuaranteeDesc")}</span>
        </div>
        <label className="beta-consent-ack">
          <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
          <span>{t("betaConsent.ackCheckbox")}</span>
        </label>
        {error && (
          <p className="beta-error" role="alert" dir="auto">
            {error}
          </p>
        )}
        <button type="button" className="button-primary" disabled={!ticked || saving} onClick={() => void accept()}>
          {saving ? t("betaConsent.recordingConsent") : t("betaConsent.acceptBtn")}
        </button>
      </div>
    </ModalFrame>
  );
}
