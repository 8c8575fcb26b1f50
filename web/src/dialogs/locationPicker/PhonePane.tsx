// The phone tab: the QR code of the verification session, its countdown,
// and what the phone confirmed.
import { Loader2, RefreshCw } from "lucide-react";
import { openUrl } from "../../bridge";
import { QrCodeImage } from "../../components";
import { useLang } from "../../i18n/useLang";
import { formatCountdown } from "./pickerGeometry";
import type { usePhoneCheck } from "./usePhoneCheck";

interface PhonePaneProps {
  phone: ReturnType<typeof usePhoneCheck>;
  // The label of the confirmed district, from the loaded boundaries.
  confirmedLabel: string | null;
}

export function PhonePane({ phone, confirmedLabel }: PhonePaneProps) {
  const { t } = useLang();
  const { session, creating, phoneConfirmed, verifyUrl } = phone;
  return (
    <div className="lp-body lp-phone">
      {phoneConfirmed ? (
        <div className="lp-confirmed" data-testid="phone-confirmed">
          <strong>{t("locationPicker.locationConfirmed")}</strong>
          <span>{confirmedLabel ?? phoneConfirmed}</span>
        </div>
      ) : creating && !session ? (
        <div className="lp-wait">
          <Loader2 className="spin" size={22} aria-hidden /> {t("locationPicker.generatingQr")}
        </div>
      ) : session ? (
        <div className="lp-session">
          <QrCodeImage text={verifyUrl} size={180} alt="Scan GPS verification QR" testId="phone-qr" />
          <div className="lp-session-text">
            <strong>{t("locationPicker.scanWithPhone")}</strong>
            <p>{t("locationPicker.phoneGpsDesc")}</p>
            <span data-testid="phone-countdown">
              {t("locationPicker.expiresIn", { time: formatCountdown(phone.secondsLeft) })}
            </span>
            <button type="button" className="button-ghost" onClick={() => void phone.createSession()}>
              <RefreshCw size={13} aria-hidden /> {t("locationPicker.refreshQr")}
            </button>
            <span className="lp-listening">{t("locationPicker.listeningSignal")}</span>
            {phone.phoneSecs >= 90 && (
              <span>
                {t("locationPicker.troubleScanning")}{" "}
                <a
                  href={verifyUrl}
                  onClick={(e) => {
                    // Through the system browser: a remote page must never get this window.
                    e.preventDefault();
                    openUrl(verifyUrl).catch(() => window.open(verifyUrl, "_blank", "noopener,noreferrer"));
                  }}
                >
                  {t("locationPicker.openLinkDirectly")}
                </a>
              </span>
            )}
          </div>
        </div>
      ) : (
        <div className="lp-wait" data-testid="phone-failed">
          {t("locationPicker.sessionFailed")}
          <button type="button" className="button-ghost" onClick={() => void phone.createSession()}>
            {t("locationPicker.retry")}
          </button>
        </div>
      )}
    </div>
  );
}
