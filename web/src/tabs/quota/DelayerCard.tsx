// The Windows update delayer: its switch, the stage it is in over the cycle,
// and the registry details behind it.
import { ChevronDown, ShieldCheck } from "lucide-react";
import { useState } from "react";
import type { QuotaAndPauseStatus } from "../../bridge/records";
import { Panel, Switch, Tile } from "../../components";
import { useLang } from "../../i18n/useLang";
import { FEATURE_UPDATE_STATUS, pauseInPlace, pauseTimelineShown, type QuotaFigures } from "../../quota/quotaLogic";
import { ltr } from "./QuotaHero";
import { STAGE_ROWS } from "./stageRows";
import type { QuotaTabState } from "./useQuotaTab";

interface DelayerProps {
  quota: QuotaAndPauseStatus | null;
  f: QuotaFigures;
  unlimited: boolean;
  delayer: QuotaTabState["delayer"];
}

export function DelayerCard({ quota, f, unlimited, delayer }: DelayerProps) {
  const { t } = useLang();
  const [techOpen, setTechOpen] = useState(false);
  const stageRow = STAGE_ROWS[delayer.stage];

  return (
    <Panel className={`quota-delayer stack quota-tone-${unlimited ? "grey" : stageRow.tone}`}>
      {unlimited ? (
        <>
          <div className="quota-card-head">
            <ShieldCheck size={18} aria-hidden />
            <h3>{t("quota.smartDelayerTitle")}</h3>
            <span className="muted-text">
              {t("common.disabled")} ({t("glance.unlimited", "Unlimited")})
            </span>
            <span className="head-spacer" />
            <Switch checked={false} onChange={() => {}} disabled label={t("quota.smartDelayerTitle")} />
          </div>
          <UnmeteredBanner quota={quota} lifting={delayer.stage === "lifting"} />
        </>
      ) : (
        <DelayerStages quota={quota} f={f} delayer={delayer} />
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
  );
}

// No cap: nothing to hold, though a pause set before stays until the service
// lifts it, as the overview says.
function UnmeteredBanner({ quota, lifting }: { quota: QuotaAndPauseStatus | null; lifting: boolean }) {
  const { t } = useLang();
  if (!lifting) return <p className="muted-text">{t("quota.smartDelayerStageUnmeteredDesc")}</p>;
  return (
    <div className="quota-banner quota-banner-grey" data-testid="delayer-stage" data-stage="lifting">
      <strong>{t("overview.pausedUntil", { date: ltr(pauseInPlace(quota)?.until ?? "—") })}</strong>
      <p className="lead-text">{t("quota.smartDelayerStageUnmeteredLiftingDesc")}</p>
    </div>
  );
}

// The metered plan's delayer: switch, stage banner, steps, cycle and figures.
function DelayerStages({ quota, f, delayer }: Omit<DelayerProps, "unlimited">) {
  const { t } = useLang();
  const { stage, on } = delayer;
  const stageRow = STAGE_ROWS[stage];
  const args = {
    remaining: f.remainingGb.toFixed(1),
    days: Math.max(0, Math.round(f.daysLeft)),
    date: ltr(pauseInPlace(quota)?.until ?? "—"),
  };
  const feature = FEATURE_UPDATE_STATUS[stage];
  // The last days as the stage counts them (days left are shown to a tenth).
  const windowOpen = stage === "unpaused_surplus" || stage === "unpausing" || stage === "low_quota_held";

  return (
    <>
      <div className="quota-card-head">
        <ShieldCheck size={18} aria-hidden />
        {stageRow.badge && (
          <span
            className={`quota-badge quota-badge-${stageRow.tone}${stage === "unpaused_surplus" ? " quota-pulse animated" : ""}`}
          >
            {t(stageRow.badge)}
          </span>
        )}
        <h3>{t("quota.smartDelayerTitle")}</h3>
        <span className="head-spacer" />
        <span className="muted-text">{on ? t("common.enabled") : t("common.disabled")}</span>
        <Switch
          checked={on}
          disabled={delayer.busy}
          onChange={(next) => void delayer.switchTo(next)}
          label={t("quota.smartDelayerTitle")}
        />
      </div>
      <p className="quota-small">
        {t("quota.typicallySaves")} · {t("quota.smartDelayerSubtitle")}
      </p>
      <div className={`quota-banner quota-banner-${stageRow.tone}`} data-testid="delayer-stage" data-stage={stage}>
        <strong>{t(stageRow.title, args)}</strong>
        <p className="lead-text">{t(stageRow.desc, args)}</p>
      </div>
      <div className="quota-steps">
        <h4>{t("quota.howItWorksTitle")}</h4>
        <ol>
          <li>
            {t("quota.step1Title")}
            {stage === "holding_updates" && (
              <span className="quota-badge quota-badge-purple">
                <bdi>Active Now</bdi>
              </span>
            )}
          </li>
          <li>
            {t("quota.step2Title")}
            {windowOpen && (
              <span className="quota-badge quota-badge-amber">
                <bdi>Window Open</bdi>
              </span>
            )}
          </li>
          <li>
            {t("quota.step3Title")}
            {stage === "unpaused_surplus" && (
              <span className="quota-badge quota-badge-emerald">
                <bdi>Unpaused</bdi>
              </span>
            )}
          </li>
          <li>{t("quota.step4Desc")}</li>
        </ol>
      </div>
      {pauseTimelineShown(stage) && <PauseTimeline quota={quota} f={f} />}
      <div className="figure-tiles">
        <Tile
          className="quota-tile figure-tile"
          label={t("quota.featureUpdates")}
          valueDir="auto"
          valueTestId="feature-updates"
          note={<bdi>Saves ~3.5 GB on average when paused</bdi>}
        >
          {"text" in feature ? feature.text : t(feature.key)}
        </Tile>
        <Tile className="quota-tile figure-tile" label={t("quota.securityPatches")}>
          {t("quota.allowed")}
        </Tile>
      </div>
    </>
  );
}

// The hold's days over the cycle and its end at the renewal. A holding stage
// is never shown while the usage cannot be read, so the figures are known.
function PauseTimeline({ quota, f }: { quota: QuotaAndPauseStatus | null; f: QuotaFigures }) {
  const { t } = useLang();
  return (
    <div className="quota-cycle" data-testid="pause-timeline">
      <span className="quota-cycle-label">{t("quota.pauseDurationCycle")}</span>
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
        <bdi>Evaluation: Last 3 Days</bdi>
        <span>{t("quota.unpausesOnReset", { date: ltr(quota?.next_reset ?? "—") })}</span>
      </div>
    </div>
  );
}
