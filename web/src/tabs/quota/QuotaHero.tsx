// The head of the quota tab: what is left of the plan and where the month is
// heading, or the unmetered plan, or the call to set a plan up.
import { AlertTriangle, CalendarClock, Gauge } from "lucide-react";
import type { ReactNode } from "react";
import type { QuotaAndPauseStatus } from "../../bridge/records";
import { Panel, Tile } from "../../components";
import { isolateDate } from "../../text/bidi";
import { useLang } from "../../i18n/useLang";
import type { QuotaFigures } from "../../quota/quotaLogic";

// A date the program wrote, kept one left-to-right run on one line inside Arabic text.
export const ltr = (text: string) => isolateDate(text);

interface HeroProps {
  quota: QuotaAndPauseStatus | null;
  f: QuotaFigures;
  unlimited: boolean;
  // The saved plan's renewal day, shown while the cycle's dates are unknown.
  resetDay?: number | null;
  onOpenQuotaSetup?: () => void;
}

export function QuotaHero({ quota, f, unlimited, resetDay = null, onOpenQuotaSetup }: HeroProps) {
  const { t } = useLang();
  const cycleChip = quota ? (
    <span className="quota-chip">
      <CalendarClock size={12} aria-hidden />{" "}
      {t("quota.cycle", { start: ltr(quota.cycle_start), end: ltr(quota.next_reset) })}
    </span>
  ) : resetDay !== null ? (
    <span className="quota-chip" data-testid="quota-reset-day">
      <CalendarClock size={12} aria-hidden /> {t("usage.resetsOn", { day: resetDay })}
    </span>
  ) : null;

  if (unlimited) {
    return (
      <Panel variant="hero" accent="emerald" className="quota-hero stack" cut="lg">
        <div className="quota-card-head quota-hero-head">
          <span className="quota-big">
            <bdi>UNLIMITED</bdi>
          </span>
          {onOpenQuotaSetup && (
            <button type="button" className="link-button" onClick={onOpenQuotaSetup}>
              {t("quota.editPlan")}
            </button>
          )}
        </div>
        <p className="muted-text">{t("overview.unmeteredDesc", "Your plan has no monthly data cap.")}</p>
        {cycleChip}
        <div className="quota-bar">
          <div className="quota-bar-fill quota-bar-emerald" style={{ width: "100%" }} />
        </div>
        <p className="quota-line">
          ● {t("settings.policyUncapped", "Uncapped")} · <bdi>No monthly data limit applied</bdi>
        </p>
      </Panel>
    );
  }

  if (f.setupRequired) {
    return (
      <Panel variant="hero" accent="amber" className="quota-hero quota-setup-card" cut="lg">
        <div className="quota-card-head quota-hero-head">
          <AlertTriangle size={20} aria-hidden />
          <h2>{t("overview.quotaSetupRequiredTitle", "Quota Setup Required")}</h2>
          <span className="quota-badge quota-badge-amber">
            <bdi>Action Required</bdi>
          </span>
        </div>
        <p className="muted-text">
          {t(
            "overview.quotaSetupRequiredDesc",
            "Configure your monthly data allowance to monitor usage and avoid throttling.",
          )}
        </p>
        <button type="button" className="button-primary" onClick={onOpenQuotaSetup} data-testid="quota-configure">
          {t("overview.configurePlan", "Configure Plan")}
        </button>
      </Panel>
    );
  }

  if (!f.known) return <UnreadHero f={f} cycleChip={cycleChip} />;

  const remaining1 = f.remainingGb.toFixed(1);
  const barColour = f.usedPct > 90 ? "rose" : f.usedPct > 75 ? "amber" : "purple";
  return (
    <Panel variant="hero" className="quota-hero stack" cut="lg">
      <div className="quota-card-head quota-hero-head">
        <span className="quota-big" data-testid="quota-remaining">
          <bdi className="ltr-run">
            {remaining1} <small>{t("common.gb")}</small>
          </bdi>
        </span>
        {cycleChip}
      </div>
      <p className="muted-text">
        {t("quota.remainingOf", { remaining: remaining1, total: f.totalGb.toFixed(0), pct: f.usedPct.toFixed(1) })}
      </p>
      <div className="quota-bar">
        <div className={`quota-bar-fill quota-bar-${barColour}`} style={{ width: `${Math.min(f.usedPct, 100)}%` }} />
      </div>
      <div className="quota-bar-labels">
        <span>{t("quota.usedVal", { val: f.usedGb.toFixed(1) })}</span>
        <span>{t("quota.projectedMonthEnd", { val: f.projectedGb.toFixed(1), pct: f.projectedPct.toFixed(0) })}</span>
      </div>
      <div className="figure-tiles">
        <Tile
          className="quota-tile figure-tile"
          label={
            <>
              <Gauge size={13} aria-hidden /> {t("quota.dailyUsagePace")}
            </>
          }
        >
          <bdi className="ltr-run">
            {f.dailyPace.toFixed(2)} {t("common.gb")}
          </bdi>{" "}
          / {t("common.day")}
        </Tile>
        <Tile
          className="quota-tile figure-tile"
          label={
            <>
              <CalendarClock size={13} aria-hidden /> {t("quota.daysLeftInCycle")}
            </>
          }
        >
          {/* The program's count to the next reset: daysLeftInCycle in quota/quotaLogic. */}
          {f.daysLeft.toFixed(0)} {t("common.days")}
        </Tile>
        <Tile
          className="quota-tile figure-tile"
          label={t("quota.quotaForecast")}
          valueClassName={quota?.has_headroom === true ? "quota-ok" : "quota-warn"}
          valueTestId="quota-forecast"
        >
          {quota?.has_headroom === true ? t("quota.onTrackNormal") : `⚠ ${t("quota.overPaceAction")}`}
        </Tile>
      </div>
    </Panel>
  );
}

// The plan is known, the usage is not: its size and renewal day, and a dash
// for every figure.
function UnreadHero({ f, cycleChip }: { f: QuotaFigures; cycleChip: ReactNode }) {
  const { t } = useLang();
  return (
    <Panel variant="hero" className="quota-hero stack" cut="lg">
      <div className="quota-card-head quota-hero-head">
        <span className="quota-big" data-testid="quota-remaining">
          <bdi className="ltr-run">
            — <small>{t("common.gb")}</small>
          </bdi>
        </span>
        {cycleChip}
      </div>
      <p className="muted-text">{t("quota.remainingOf", { remaining: "—", total: f.totalGb.toFixed(0), pct: "—" })}</p>
      <div className="figure-tiles">
        <Tile className="quota-tile figure-tile" label={t("quota.dailyUsagePace")}>
          —
        </Tile>
        <Tile className="quota-tile figure-tile" label={t("quota.daysLeftInCycle")}>
          —
        </Tile>
        <Tile className="quota-tile figure-tile" label={t("quota.quotaForecast")} valueTestId="quota-forecast">
          —
        </Tile>
      </div>
    </Panel>
  );
}
