// The monthly quota set-up: Smart Quota, kept in step with the provider's
// portal, or a manual plan (capped with a reset day and the use so far, or
// unmetered).
import { CheckCircle2, Info, Zap } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { saveBroadbandMode, saveQuotaPlan } from "../../bridge/settings";
import { useLang } from "../../i18n/useLang";
import { IspLogo, hasSelfCarePortal } from "../../isp";
import { isPlaceholder } from "../../shell/derived";
import { isolate } from "../../format/bidi";
import { Modal } from "../../components";
import { writeStored } from "../../shell/storage";
import type { QuotaSetupModalProps } from "../../shell/viewProps";
import { FALLBACK_PORTAL_ISP, GB, QUOTA_TIERS, readManualPlan } from "../../quota/quotaLogic";
import "../../tabs/quota/quota.css";

export type SetupTab = "smart" | "manual";

const ACTIVATED_CLOSE_MS = 700;

function errorText(e: unknown, fallback: string): string {
  if (typeof e === "string" && e) return e;
  if (e instanceof Error && e.message) return e.message;
  return fallback;
}

export function QuotaSetupModal({
  open,
  onClose,
  onSaved,
  config,
  detectedIspName,
  detectedCountry,
  initialTab,
}: QuotaSetupModalProps & { initialTab?: SetupTab }) {
  const { t, isArabic } = useLang();
  // An English placeholder keeps its brackets in place inside an Arabic form.
  const englishIn = (text: string) => (isArabic ? isolate(text) : text);
  const [tab, setTab] = useState<SetupTab>(initialTab ?? "smart");
  const [unmetered, setUnmetered] = useState(false);
  const [quotaText, setQuotaText] = useState("");
  const [resetDayText, setResetDayText] = useState("1");
  const [usedText, setUsedText] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [activated, setActivated] = useState(false);
  const wasOpen = useRef(false);

  // Fresh state on each opening; the fields come from the saved settings.
  useEffect(() => {
    if (open && !wasOpen.current) {
      setError("");
      setBusy(false);
      setActivated(false);
      setTab(initialTab ?? "smart");
      if (config) {
        setUnmetered(config.broadband_mode === "unlimited");
        if (config.quota_gb > 0) setQuotaText(String(Math.round(config.quota_gb)));
        if (config.reset_day) setResetDayText(String(config.reset_day));
        if (config.starting_used_bytes > 0) setUsedText((config.starting_used_bytes / GB).toFixed(1));
      }
    }
    wasOpen.current = open;
  }, [open, config, initialTab]);

  if (!open) return null;

  const weDetected = hasSelfCarePortal(detectedIspName);
  // The frame's "Detecting ISP..." and the like are no ISP.
  const ispKnown = !isPlaceholder(detectedIspName) && detectedIspName !== "Detecting ISP...";

  const activate = async () => {
    setBusy(true);
    setError("");
    try {
      await saveBroadbandMode("auto");
      writeStored("brolt_quota_setup_completed", "true");
      writeStored("brolt_broadband_mode", "auto");
      setActivated(true);
      setTimeout(() => {
        onSaved();
        onClose();
      }, ACTIVATED_CLOSE_MS);
    } catch (e) {
      setError(errorText(e, "Failed to activate Smart Quota"));
      setBusy(false);
    }
  };

  const save = async (e: FormEvent) => {
    e.preventDefault();
    setError("");
    const read = readManualPlan(unmetered, quotaText, resetDayText, usedText);
    if ("error" in read) {
      setError(read.error);
      return;
    }
    setBusy(true);
    try {
      await saveQuotaPlan(read.plan);
      writeStored("brolt_quota_setup_completed", "true");
      writeStored("brolt_broadband_mode", read.plan.isUnlimited ? "unlimited" : "capped");
      if (!read.plan.isUnlimited) {
        writeStored("brolt_quota_gb", quotaText);
        writeStored("brolt_reset_day", resetDayText);
      }
      onSaved();
      onClose();
    } catch (err) {
      setError(errorText(err, "Failed to save quota plan"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title={t("quotaSetup.title")} onClose={onClose} testId="quota-setup">
      <p className="quota-muted">{t("quotaSetup.subtitle")}</p>
      <div className="quota-setup-tabs" role="tablist">
        {(["smart", "manual"] as const).map((id) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            className={`quota-setup-tab${tab === id ? " quota-setup-tab-active" : ""}`}
            onClick={() => setTab(id)}
          >
            {id === "smart" ? t("quotaSetup.tabSmartQuota") : t("quotaSetup.tabManualPlan")}
          </button>
        ))}
      </div>

      {tab === "smart" ? (
        <div className="quota-setup-smart">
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
              <p className="quota-muted">{t("quotaSetup.weSyncDesc")}</p>
              <button
                type="button"
                className="button-primary"
                disabled={busy || activated}
                onClick={() => void activate()}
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
              <p className="quota-muted">{t("quotaSetup.smartQuotaDesc")}</p>
              <p className="quota-muted">
                {t("quotaSetup.detectedNetwork", {
                  isp: ispKnown ? detectedIspName : "Unknown / Other ISP",
                  country: detectedCountry ?? "",
                })}
              </p>
              <p className="quota-muted">{t("quotaSetup.nonWeNotice")}</p>
              <button type="button" className="button-primary" onClick={() => setTab("manual")}>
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
      ) : (
        <form className="quota-setup-form" onSubmit={(e) => void save(e)} data-testid="manual-plan">
          <label className="quota-check">
            <input
              type="checkbox"
              checked={unmetered}
              onChange={(e) => {
                setUnmetered(e.target.checked);
                setError("");
              }}
            />
            <span>
              <strong>{t("quotaSetup.unmeteredOption")}</strong>
              <span className="quota-small">{t("quotaSetup.unmeteredOptionDesc")}</span>
            </span>
          </label>
          {!unmetered && (
            <>
              <label className="quota-field">
                <span>{t("quotaSetup.quotaLimitRequired")}</span>
                <span className="quota-input-unit">
                  <input
                    name="quotaGb"
                    type="number"
                    required
                    min={1}
                    step={1}
                    placeholder={t("quotaSetup.allowancePlaceholder")}
                    value={quotaText}
                    onChange={(e) => setQuotaText(e.target.value)}
                  />
                  <span>GB</span>
                </span>
              </label>
              <div className="quota-tiers">
                <span className="quota-small">{t("quotaSetup.commonTiers")}</span>
                {QUOTA_TIERS.map((gb) => (
                  <button
                    key={gb}
                    type="button"
                    className={`quota-tier${quotaText === String(gb) ? " quota-tier-on" : ""}`}
                    onClick={() => setQuotaText(String(gb))}
                  >
                    {gb}
                  </button>
                ))}
              </div>
              <label className="quota-field">
                <span>{t("quotaSetup.resetDayRequired")}</span>
                <input
                  name="resetDay"
                  type="number"
                  required
                  min={1}
                  max={31}
                  step={1}
                  placeholder={englishIn("Day of month (e.g. 1, 15)")}
                  value={resetDayText}
                  onChange={(e) => setResetDayText(e.target.value)}
                />
                <span className="quota-small">{t("quotaSetup.resetDayHelp")}</span>
              </label>
              <label className="quota-field">
                <span>
                  {t("quotaSetup.currentUsedLabel")} <em className="quota-small">({t("quotaSetup.optional")})</em>
                </span>
                <input
                  name="startingUsedGb"
                  type="number"
                  min={0}
                  step={0.1}
                  placeholder={englishIn("0 (leave blank to start at 0 GB)")}
                  value={usedText}
                  onChange={(e) => setUsedText(e.target.value)}
                />
                <span className="quota-small">{t("quotaSetup.currentUsedHelp")}</span>
              </label>
            </>
          )}
          {error && (
            <p className="quota-error" role="alert" dir="auto">
              {error}
            </p>
          )}
          <div className="quota-actions">
            <button type="button" className="quota-button" onClick={onClose}>
              {t("common.cancel")}
            </button>
            <button type="submit" className="button-primary" disabled={busy} data-testid="save-plan">
              {busy ? t("quotaSetup.savingPlan") : t("quotaSetup.saveQuotaPlan")}
            </button>
          </div>
        </form>
      )}
    </Modal>
  );
}
