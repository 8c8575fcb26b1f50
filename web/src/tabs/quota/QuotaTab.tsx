// The quota tab: what is left of the plan and where the month is heading,
// the provider's synced account, the last days' burn window, the top-up
// calculator and the Windows update delayer.
import {
  AlertTriangle,
  CalendarClock,
  ChevronDown,
  ExternalLink,
  Flame,
  Gauge,
  RefreshCw,
  ShieldCheck,
} from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { inDesktopShell, openUrl } from "../../bridge";
import { getConnectionMedium, setWindowsUpdateDelayerMode, unpauseWindowsUpdates } from "../../bridge/network";
import { submitQuotaTelemetry } from "../../backend";
import { Panel, Switch } from "../../components";
import { isolateDate } from "../../format/bidi";
import { useLang } from "../../i18n/useLang";
import { IspLogo, hasSelfCarePortal, selfCarePortal } from "../../isp";
import { isPlaceholder } from "../../shell/derived";
import { readStored } from "../../shell/storage";
import type { QuotaTabProps } from "../../shell/viewProps";
import {
  FALLBACK_PORTAL_ISP,
  FEATURE_UPDATE_STATUS,
  TOP_UP_PACKAGES,
  bestMatchPackage,
  customPackage,
  delayerStage,
  matchSyncedRow,
  quotaFigures,
  quotaTelemetryRecord,
  syncedAgo,
  type DelayerStage,
} from "../../quota/quotaLogic";
import "./quota.css";

// A date the program wrote, kept one left-to-right run on one line inside Arabic text.
const ltr = (text: string) => isolateDate(text);

const TELEMETRY_KEY = "brolt_last_quota_telemetry_ts";
const TELEMETRY_SPACING_MS = 21_600_000;

// Opens a provider's portal in the default browser, else in a new window.
export async function openPortal(url: string) {
  try {
    await openUrl(url);
  } catch (e) {
    console.warn("[QuotaTab] openUrl via plugin-opener failed, falling back:", e);
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

function telemetryDue(now: number): boolean {
  const last = Number(readStored(TELEMETRY_KEY) ?? "");
  return !(Number.isFinite(last) && last > 0 && now - last < TELEMETRY_SPACING_MS);
}

const STAGE_ROWS: Record<
  DelayerStage | "fallback",
  { badge: string; title: string; desc: string; tone: "emerald" | "grey" | "amber" | "purple"; withFigures: boolean }
> = {
  unmetered: {
    badge: "quota.smartDelayerBadgeUnmetered",
    title: "quota.smartDelayerStageUnmetered",
    desc: "quota.smartDelayerStageUnmeteredDesc",
    tone: "emerald",
    withFigures: false,
  },
  delayer_disabled: {
    badge: "quota.smartDelayerBadgeDisabled",
    title: "quota.smartDelayerStageDisabled",
    desc: "quota.smartDelayerStageDisabledDesc",
    tone: "grey",
    withFigures: false,
  },
  unpaused_surplus: {
    badge: "quota.smartDelayerBadgeSurplus",
    title: "quota.smartDelayerStageSurplus",
    desc: "quota.smartDelayerStageSurplusDesc",
    tone: "emerald",
    withFigures: true,
  },
  low_quota_held: {
    badge: "quota.smartDelayerBadgeLowQuota",
    title: "quota.smartDelayerStageLowQuota",
    desc: "quota.smartDelayerStageLowQuotaDesc",
    tone: "amber",
    withFigures: true,
  },
  holding_updates: {
    badge: "quota.smartDelayerBadgeActive",
    title: "quota.smartDelayerStageHolding",
    desc: "quota.smartDelayerStageHoldingDesc",
    tone: "purple",
    withFigures: false,
  },
  fallback: {
    badge: "quota.smartDelayerBadgeActive",
    title: "quota.smartDelayerStageHolding",
    desc: "quota.smartDelayerStageHoldingDesc",
    tone: "purple",
    withFigures: false,
  },
};

export function QuotaTab({
  quota,
  onRefresh,
  unlimited,
  syncedRow,
  onOpenQuotaSetup,
  detectedIspName,
  detectedCountry,
}: QuotaTabProps) {
  const { t, isArabic } = useLang();
  const [delayerChoice, setDelayerChoice] = useState<boolean | null>(null);
  const [delayerBusy, setDelayerBusy] = useState(false);
  const [burnBusy, setBurnBusy] = useState(false);
  const [burnError, setBurnError] = useState<string | null>(null);
  const [burnDone, setBurnDone] = useState(false);
  const [calcOpen, setCalcOpen] = useState(false);
  const [techOpen, setTechOpen] = useState(false);
  const [customSize, setCustomSize] = useState("");
  const [customPrice, setCustomPrice] = useState("");

  const synced = matchSyncedRow(syncedRow, detectedIspName);
  const f = useMemo(
    () =>
      quotaFigures({
        status: quota,
        unlimited,
        synced,
        storedSetupCompleted: readStored("brolt_quota_setup_completed"),
      }),
    [quota, unlimited, synced],
  );
  const portalIsp = synced?.isp || detectedIspName || FALLBACK_PORTAL_ISP;
  const portal = selfCarePortal(portalIsp);
  const smartCardShown =
    (hasSelfCarePortal(detectedIspName) || hasSelfCarePortal(synced?.isp)) && synced?.source !== "manual_override";
  const delayerOn = delayerChoice ?? quota?.windows_update_delay_enabled ?? true;
  const stage = delayerStage(unlimited, delayerOn, quota, f.daysLeft, f.remainingGb);
  const stageRow = STAGE_ROWS[stage];
  const best = bestMatchPackage(f.deficitGb);
  const custom = customPackage(customSize, customPrice, f.dailyPace);
  const remaining1 = f.remainingGb.toFixed(1);
  const stageDays = Math.max(0, Math.round(f.daysLeft));

  // Telemetry, at most every 6 hours; the spacing is checked before asking
  // the program for the medium. A placeholder ISP would file wrong rows.
  const portalIspKnown = !isPlaceholder(portalIsp) && portalIsp !== "Detecting ISP...";
  useEffect(() => {
    if (!inDesktopShell() || !(f.totalGb > 0) || unlimited || !portalIspKnown) return;
    if (!telemetryDue(Date.now())) return;
    let cancelled = false;
    void (async () => {
      let medium: string | null;
      try {
        medium = await getConnectionMedium();
      } catch {
        medium = null;
      }
      if (cancelled) return;
      const record = quotaTelemetryRecord({ figures: f, unlimited, portalIsp, medium, country: detectedCountry });
      if (record) await submitQuotaTelemetry(record);
    })();
    return () => {
      cancelled = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [
    f.totalGb,
    unlimited,
    portalIsp,
    f.daysElapsed,
    f.cycleLength,
    f.usedPct,
    f.dailyPace,
    f.daysLeft,
    f.projectedPct,
  ]);

  const switchDelayer = async (enabled: boolean) => {
    setDelayerChoice(enabled);
    setDelayerBusy(true);
    try {
      await setWindowsUpdateDelayerMode(enabled);
      onRefresh();
    } catch (e) {
      console.error("Failed to toggle windows update delayer:", e);
      setDelayerChoice(!enabled);
    } finally {
      setDelayerBusy(false);
    }
  };

  const absorbNow = async () => {
    setBurnBusy(true);
    setBurnError(null);
    try {
      await unpauseWindowsUpdates();
      setBurnDone(true);
      onRefresh();
    } catch (e) {
      console.error("[QuotaTab] Failed to unpause updates for quota burn:", e);
      // The program's refusal, shown where the user pressed.
      setBurnError(typeof e === "string" && e ? e : e instanceof Error && e.message ? e.message : String(e));
    } finally {
      setBurnBusy(false);
    }
  };

  const cycleChip = quota ? (
    <span className="quota-chip">
      <CalendarClock size={12} aria-hidden />{" "}
      {t("quota.cycle", { start: ltr(quota.cycle_start), end: ltr(quota.next_reset) })}
    </span>
  ) : null;
  const barColour = f.usedPct > 90 ? "rose" : f.usedPct > 75 ? "amber" : "purple";
  const ago = synced ? syncedAgo(synced.last_verified_at, Date.now()) : "";

  return (
    <div className="quota-tab" dir={isArabic ? "rtl" : "ltr"} data-testid="tab-quota">
      {unlimited ? (
        <Panel variant="hero" accent="emerald" className="quota-hero" cut="lg">
          <div className="quota-hero-head">
            <span className="quota-big">UNLIMITED</span>
            {onOpenQuotaSetup && (
              <button type="button" className="link-button" onClick={onOpenQuotaSetup}>
                {t("quota.editPlan")}
              </button>
            )}
          </div>
          <p className="quota-muted">{t("overview.unmeteredDesc", "Your plan has no monthly data cap.")}</p>
          {cycleChip}
          <div className="quota-bar">
            <div className="quota-bar-fill quota-bar-emerald" style={{ width: "100%" }} />
          </div>
          <p className="quota-line">● {t("settings.policyUncapped", "Uncapped")} · No monthly data limit applied</p>
        </Panel>
      ) : f.setupRequired ? (
        <Panel variant="hero" accent="amber" className="quota-hero quota-setup-card" cut="lg">
          <div className="quota-hero-head">
            <AlertTriangle size={20} aria-hidden />
            <h2>{t("overview.quotaSetupRequiredTitle", "Quota Setup Required")}</h2>
            <span className="quota-badge quota-badge-amber">Action Required</span>
          </div>
          <p className="quota-muted">
            {t(
              "overview.quotaSetupRequiredDesc",
              "Configure your monthly data allowance to monitor usage and avoid throttling.",
            )}
          </p>
          <button type="button" className="button-primary" onClick={onOpenQuotaSetup} data-testid="quota-configure">
            {t("overview.configurePlan", "Configure Plan")}
          </button>
        </Panel>
      ) : (
        <Panel variant="hero" className="quota-hero" cut="lg">
          <div className="quota-hero-head">
            <span className="quota-big" data-testid="quota-remaining">
              {remaining1} <small>{t("common.gb")}</small>
            </span>
            {cycleChip}
          </div>
          <p className="quota-muted">
            {t("quota.remainingOf", { remaining: remaining1, total: f.totalGb.toFixed(0), pct: f.usedPct.toFixed(1) })}
          </p>
          <div className="quota-bar">
            <div
              className={`quota-bar-fill quota-bar-${barColour}`}
              style={{ width: `${Math.min(f.usedPct, 100)}%` }}
            />
          </div>
          <div className="quota-bar-labels">
            <span>{t("quota.usedVal", { val: f.usedGb.toFixed(1) })}</span>
            <span>
              {t("quota.projectedMonthEnd", { val: f.projectedGb.toFixed(1), pct: f.projectedPct.toFixed(0) })}
            </span>
          </div>
          <div className="quota-tiles">
            <div className="quota-tile">
              <span className="quota-tile-label">
                <Gauge size={13} aria-hidden /> {t("quota.dailyUsagePace")}
              </span>
              <strong>
                {f.dailyPace.toFixed(2)} {t("common.gb")} / {t("common.day")}
              </strong>
            </div>
            <div className="quota-tile">
              <span className="quota-tile-label">
                <CalendarClock size={13} aria-hidden /> {t("quota.daysLeftInCycle")}
              </span>
              <strong>
                {f.daysLeft.toFixed(0)} {t("common.days")}
              </strong>
            </div>
            <div className="quota-tile">
              <span className="quota-tile-label">{t("quota.quotaForecast")}</span>
              <strong className={quota?.has_headroom === true ? "quota-ok" : "quota-warn"} data-testid="quota-forecast">
                {quota?.has_headroom === true ? t("quota.onTrackNormal") : `⚠ ${t("quota.overPaceAction")}`}
              </strong>
            </div>
          </div>
        </Panel>
      )}

      {smartCardShown && (
        <Panel className="quota-smart" accent="cyan">
          <div className="quota-card-head">
            <IspLogo name={portalIsp} size="lg" />
            <h3>{t("quota.smartQuota")}</h3>
            <span className="quota-badge quota-badge-cyan">{t("quota.available")}</span>
            {synced && (
              <span className="quota-badge quota-badge-emerald">
                {t("quota.synced")} {ago || "live"}
              </span>
            )}
          </div>
          <p className="quota-muted" dir="auto">
            {synced
              ? "Real account balance and billing cycle verified directly from your provider"
              : `Activate real-time quota telemetry & billing renewal sync for ${portalIsp}.`}
          </p>
          <div className="quota-actions">
            <button
              type="button"
              className="button-primary"
              title={`Open ${portal.url} in default browser`}
              onClick={() => void openPortal(portal.url)}
            >
              <ExternalLink size={14} aria-hidden />{" "}
              {portal.id === "telecomEgypt"
                ? t("quota.openTeToSync")
                : t("quota.openPortalToSync", { portal: portal.name })}
            </button>
            {onOpenQuotaSetup && (
              <button type="button" className="quota-button" onClick={onOpenQuotaSetup}>
                {f.setupRequired ? t("overview.configurePlan", "Configure Plan") : t("quota.editPlan")}
              </button>
            )}
          </div>
          {synced ? (
            <>
              <div className="quota-tiles quota-tiles-4">
                <div className="quota-tile">
                  <span className="quota-tile-label">{t("quota.planTier")}</span>
                  <strong>{synced.plan_name || `${synced.isp ?? ""} Plan`}</strong>
                </div>
                <div className="quota-tile">
                  <span className="quota-tile-label">{t("quota.remainingQuota")}</span>
                  <strong>
                    {synced.has_quota_cap === false
                      ? "Uncapped"
                      : typeof synced.remaining_gb === "number"
                        ? `${synced.remaining_gb.toFixed(1)} GB`
                        : "—"}
                  </strong>
                </div>
                <div className="quota-tile">
                  <span className="quota-tile-label">{t("quota.renewalDate")}</span>
                  <strong>{synced.renewal_date ? <bdi className="ltr-run">{synced.renewal_date}</bdi> : "—"}</strong>
                </div>
                <div className="quota-tile">
                  <span className="quota-tile-label">{t("quota.renewalCost")}</span>
                  <strong>{synced.renewal_cost_egp != null ? `${synced.renewal_cost_egp} EGP` : "—"}</strong>
                </div>
              </div>
              <p className="quota-small">
                Synchronized securely via the Brolt browser extension from your verified self-care session.
              </p>
            </>
          ) : (
            <div className="quota-notice">
              <strong>{t("quota.syncNoticeTitle")}</strong>
              <p>{t("quota.syncNoticeDesc")}</p>
              <button type="button" className="quota-button" onClick={onOpenQuotaSetup}>
                Activate Smart Quota
              </button>
            </div>
          )}
        </Panel>
      )}

      {f.burnWindow && (
        <Panel className="quota-burn" accent="amber">
          <div className="quota-card-head" data-testid="quota-burn">
            <Flame size={18} aria-hidden />
            <h3>{t("quota.burnWindowTitle")}</h3>
            <span className="quota-badge quota-badge-amber">{t("quota.burnWindowBadge")}</span>
          </div>
          <p>{t("quota.burnWindowDesc", { gb: remaining1, days: Math.max(1, Math.ceil(f.daysLeft)) })}</p>
          <p className="quota-small" dir="auto">
            Unpauses Windows Updates & system tasks to absorb expiring gigabytes with OS patches before your quota
            resets.
          </p>
          {burnDone ? (
            <span className="quota-badge quota-badge-emerald">Updates Unpaused (Absorbing)</span>
          ) : (
            <button type="button" className="button-primary" disabled={burnBusy} onClick={() => void absorbNow()}>
              {t("quota.absorbQuotaNow")}
            </button>
          )}
          {burnError && !burnDone && (
            <p className="quota-error" role="alert" dir="auto" data-testid="quota-burn-error">
              {burnError}
            </p>
          )}
        </Panel>
      )}

      <Panel className="quota-calc">
        <button type="button" className="quota-fold" aria-expanded={calcOpen} onClick={() => setCalcOpen(!calcOpen)}>
          <h3>{t("quota.topUpCalcTitle")}</h3>
          {f.deficitGb > 0 && (
            <span className="quota-badge quota-badge-rose" data-testid="quota-deficit">
              Deficit ~{f.deficitGb.toFixed(0)} GB
            </span>
          )}
          <ChevronDown size={16} className={calcOpen ? "quota-chevron-open" : ""} aria-hidden />
        </button>
        <p className="quota-muted">{f.deficitGb > 0 ? t("quota.topUpDeficitHint") : t("quota.topUpNormalHint")}</p>
        {calcOpen && (
          <>
            <div className="quota-packages">
              {TOP_UP_PACKAGES.map((p) => (
                <div
                  key={p.gb}
                  className={`quota-package${best === p.gb ? " quota-package-best" : ""}`}
                  data-testid={`package-${p.gb}`}
                >
                  {best === p.gb && <span className="quota-badge quota-badge-emerald">{t("quota.bestMatch")}</span>}
                  <strong className="quota-package-size">{p.gb} GB</strong>
                  <span>{p.price} EGP</span>
                  <span className="quota-small">{p.priceVat} EGP incl. VAT</span>
                  <span className="quota-small">
                    {t("quota.effectiveRate")} {(p.priceVat / p.gb).toFixed(2)} EGP/GB
                  </span>
                  <span className="quota-small">
                    Coverage: {f.dailyPace > 0 ? t("quota.coversDays", { days: (p.gb / f.dailyPace).toFixed(1) }) : "—"}
                  </span>
                </div>
              ))}
            </div>
            <div className="quota-custom">
              <div className="quota-card-head">
                <h4>Custom / Other Add-on Package Calculator</h4>
                <span className="quota-badge quota-badge-cyan">14% VAT Auto-Calculated</span>
              </div>
              <div className="quota-custom-fields">
                <label>
                  Package Size (GB)
                  <input
                    type="number"
                    placeholder="e.g. 75"
                    value={customSize}
                    onChange={(e) => setCustomSize(e.target.value)}
                  />
                </label>
                <label>
                  Price (EGP excl. VAT)
                  <input
                    type="number"
                    placeholder="e.g. 120"
                    value={customPrice}
                    onChange={(e) => setCustomPrice(e.target.value)}
                  />
                </label>
              </div>
              <div className="quota-tiles">
                <div className="quota-tile">
                  <span className="quota-tile-label">Total (incl. VAT)</span>
                  <strong data-testid="custom-total">{custom.total}</strong>
                </div>
                <div className="quota-tile">
                  <span className="quota-tile-label">Rate</span>
                  <strong>{custom.rate}</strong>
                </div>
                <div className="quota-tile">
                  <span className="quota-tile-label">Coverage</span>
                  <strong>{custom.coverage}</strong>
                </div>
              </div>
            </div>
            <div className="quota-calc-foot">
              <p className="quota-small">
                Add-on quota is activated immediately and remains valid until your renewal date.
              </p>
              {smartCardShown && (
                <button type="button" className="quota-button" onClick={() => void openPortal(portal.url)}>
                  Recharge on {portalIsp}
                </button>
              )}
            </div>
          </>
        )}
      </Panel>

      <Panel className={`quota-delayer quota-tone-${unlimited ? "grey" : stageRow.tone}`}>
        {unlimited ? (
          <>
            <div className="quota-card-head">
              <ShieldCheck size={18} aria-hidden />
              <h3>{t("quota.smartDelayerTitle")}</h3>
              <span className="quota-muted">
                {t("common.disabled")} ({t("glance.unlimited", "Unlimited")})
              </span>
              <span className="head-spacer" />
              <Switch checked={false} onChange={() => {}} disabled label={t("quota.smartDelayerTitle")} />
            </div>
            <p className="quota-muted">{t("quota.smartDelayerStageUnmeteredDesc")}</p>
          </>
        ) : (
          <>
            <div className="quota-card-head">
              <ShieldCheck size={18} aria-hidden />
              <span
                className={`quota-badge quota-badge-${stageRow.tone}${stage === "unpaused_surplus" ? " quota-pulse" : ""}`}
              >
                {t(stageRow.badge)}
              </span>
              <h3>{t("quota.smartDelayerTitle")}</h3>
              <span className="head-spacer" />
              <span className="quota-muted">{delayerOn ? t("common.enabled") : t("common.disabled")}</span>
              <Switch
                checked={delayerOn}
                disabled={delayerBusy}
                onChange={(next) => void switchDelayer(next)}
                label={t("quota.smartDelayerTitle")}
              />
            </div>
            <p className="quota-small">
              {t("quota.typicallySaves")} · {t("quota.smartDelayerSubtitle")}
            </p>
            <div
              className={`quota-banner quota-banner-${stageRow.tone}`}
              data-testid="delayer-stage"
              data-stage={stage}
            >
              <strong>{t(stageRow.title)}</strong>
              <p>
                {stageRow.withFigures ? t(stageRow.desc, { remaining: remaining1, days: stageDays }) : t(stageRow.desc)}
              </p>
            </div>
            <div className="quota-steps">
              <h4>{t("quota.howItWorksTitle")}</h4>
              <ol>
                <li>
                  {t("quota.step1Title")}
                  {stage === "holding_updates" && <span className="quota-badge quota-badge-purple">Active Now</span>}
                </li>
                <li>
                  {t("quota.step2Title")}
                  {f.daysLeft <= 3 && delayerOn && <span className="quota-badge quota-badge-amber">Window Open</span>}
                </li>
                <li>
                  {t("quota.step3Title")}
                  {stage === "unpaused_surplus" && <span className="quota-badge quota-badge-emerald">Unpaused</span>}
                </li>
                <li>{t("quota.step4Desc")}</li>
              </ol>
            </div>
            <div className="quota-cycle">
              <span className="quota-tile-label">{t("quota.pauseDurationCycle")}</span>
              <span>
                {t("quota.cycleProgress", {
                  current: f.daysElapsed.toFixed(0),
                  total: f.cycleLength.toFixed(0),
                  pct: f.cycleProgressPct,
                })}
              </span>
              <div className="quota-bar">
                <div className="quota-bar-fill quota-bar-purple" style={{ width: `${f.cycleProgressPct}%` }} />
              </div>
              <div className="quota-bar-labels">
                <span>{t("quota.cycleStarted", { date: ltr(quota?.cycle_start ?? "—") })}</span>
                <span>Evaluation: Last 3 Days</span>
                <span>{t("quota.unpausesOnReset", { date: ltr(quota?.next_reset ?? "—") })}</span>
              </div>
            </div>
            <div className="quota-tiles">
              <div className="quota-tile">
                <span className="quota-tile-label">{t("quota.featureUpdates")}</span>
                <strong dir="auto" data-testid="feature-updates">
                  {FEATURE_UPDATE_STATUS[stage]}
                </strong>
                <span className="quota-small">Saves ~3.5 GB on average when paused</span>
              </div>
              <div className="quota-tile">
                <span className="quota-tile-label">{t("quota.securityPatches")}</span>
                <strong>{t("quota.allowed")}</strong>
              </div>
            </div>
          </>
        )}
        <button type="button" className="quota-fold" aria-expanded={techOpen} onClick={() => setTechOpen(!techOpen)}>
          <span>{t("quota.techDetails")}</span>
          <ChevronDown size={14} className={techOpen ? "quota-chevron-open" : ""} aria-hidden />
        </button>
        {techOpen && (
          <dl className="quota-tech" dir="ltr">
            <dt>Registry Pause Status:</dt>
            <dd>{quota?.pause_active ? "ACTIVE (Feature updates paused)" : "CLEARED (Updates allowed)"}</dd>
            {quota?.pause_end_time && (
              <>
                <dt>Scheduled Pause Expiry:</dt>
                <dd>{quota.pause_end_time}</dd>
              </>
            )}
            <dt>Windows Registry Target:</dt>
            <dd>HKLM\SOFTWARE\Microsoft\WindowsUpdate\UX\Settings\PauseFeatureUpdatesStartTime</dd>
            <dd className="quota-small">
              Managed automatically by Brolt Windows Service with 1-second config synchronization.
            </dd>
          </dl>
        )}
      </Panel>
      <button type="button" className="quota-refresh icon-button" title={t("common.refresh")} onClick={onRefresh}>
        <RefreshCw size={14} aria-hidden />
      </button>
    </div>
  );
}
