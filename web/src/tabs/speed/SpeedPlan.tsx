// The plan card: the chosen tier, the speed report, and how much of the tier
// the newest automatic test delivered.
import { Download } from "lucide-react";
import { useState, type RefObject } from "react";
import type { SpeedTestRecord } from "../../bridge/records";
import { Panel } from "../../components";
import { formatDateTime, formatSpeed } from "../../format";
import { useLang } from "../../i18n/useLang";
import { PLAN_TIERS, newestAutoRow, realizationColor, realizationPercent } from "./speedView";
import type { ReportMessage } from "./useSpeedReport";

export interface SpeedPlanProps {
  speed: SpeedTestRecord[];
  // The program's message while it cannot read the speed tests.
  speedError: string | null;
  tier: number | null;
  chooseTier: (value: string) => void;
  tierRef: RefObject<HTMLSelectElement>;
  tierAlert: boolean;
  reportBusy: boolean;
  reportMessage: ReportMessage | null;
  downloadReport: () => Promise<void>;
}

export function SpeedPlan(props: SpeedPlanProps) {
  const { t } = useLang();
  const { tier, reportMessage } = props;
  const [panelOpen, setPanelOpen] = useState(false);
  return (
    <Panel className="measure-card speed-plan" cut="md">
      <div className="speed-plan-head">
        <div>
          <h2>{t("speed.planEfficiencyTitle")}</h2>
          <span className="speed-optional">{t("speed.optional")}</span>
        </div>
        <button
          type="button"
          className="button-ghost"
          onClick={() => setPanelOpen((o) => !o)}
          aria-expanded={panelOpen}
          data-testid="speed-plan-toggle"
        >
          {panelOpen ? t("speed.hide") : t("speed.calculateEfficiency")}
        </button>
      </div>
      <div className="speed-plan-controls">
        <select
          ref={props.tierRef}
          className={props.tierAlert ? "speed-tier speed-tier-alert" : "speed-tier"}
          value={tier === null ? "" : String(tier)}
          onChange={(e) => props.chooseTier(e.target.value)}
          data-testid="speed-tier"
        >
          <option value="" disabled dir="auto">
            Select plan tier...
          </option>
          {PLAN_TIERS.map((p) => (
            <option key={p.value} value={String(p.value)} dir="ltr">
              {p.label}
            </option>
          ))}
        </select>
        <button
          type="button"
          className="button-primary"
          data-testid="download-speed-report-btn"
          disabled={props.reportBusy}
          onClick={() => void props.downloadReport()}
        >
          <Download size={16} aria-hidden />
          <span>{props.reportBusy ? t("speed.generatingReport") : t("speed.downloadReport")}</span>
        </button>
      </div>
      {reportMessage && (
        <div
          className={`speed-report-message speed-report-${reportMessage.kind}`}
          role={reportMessage.kind === "error" ? "alert" : "status"}
          dir="auto"
          data-testid="speed-report-message"
        >
          {reportMessage.text}
        </div>
      )}
      {panelOpen && <Realization speed={props.speed} unread={props.speedError !== null} tier={tier} />}
    </Panel>
  );
}

// Without an automatic test among the tests read, an unread history says so:
// one may be there.
function Realization({ speed, unread, tier }: { speed: SpeedTestRecord[]; unread: boolean; tier: number | null }) {
  const { t } = useLang();
  const auto = newestAutoRow(speed);
  const autoDownload = auto && Number.isFinite(auto.download_mbps) ? auto.download_mbps : null;
  const percent = realizationPercent(autoDownload, tier);
  const color = realizationColor(percent);
  return (
    <div className="speed-realization" data-testid="speed-realization">
      {tier !== null && auto && autoDownload !== null ? (
        <>
          <p>
            Measuring {autoDownload.toFixed(1)} Mbps —{" "}
            <strong className={`measure-text-${color}`} data-testid="speed-realization-pct">
              {percent}%
            </strong>{" "}
            of your selected {tier} Mbps plan
          </p>
          <div className="speed-realization-pair" dir="ltr">
            {autoDownload.toFixed(1)} / {tier} Mbps
          </div>
          <div className="speed-bar">
            <div
              className={`speed-bar-fill speed-fill-${color}`}
              style={{ width: `${Math.min(percent, 100)}%` }}
              data-testid="speed-realization-bar"
            />
          </div>
          <p className="speed-note">
            based on your last automatic background test ({formatDateTime(auto.recorded_at)})
          </p>
        </>
      ) : tier !== null && unread ? (
        <p data-testid="speed-realization-unread">{t("speed.historyUnread")}</p>
      ) : tier !== null ? (
        <>
          <p>No automatic background test recorded yet — runs automatically when idle.</p>
          <p className="speed-note">
            Speed realization will measure delivery efficiency during your next background test.
          </p>
        </>
      ) : auto && autoDownload !== null ? (
        <p>
          Latest background test: {formatSpeed(autoDownload)} Mbps — select your plan tier above to calculate delivery
          realization.
        </p>
      ) : (
        <p>
          Select your plan tier above. Delivery realization will calculate against your next automatic background test.
        </p>
      )}
      <p className="speed-note speed-disclaimer">
        Based on your saved plan selection, not a confirmed subscription — full verification requires the upcoming Smart
        Quota feature.
      </p>
    </div>
  );
}
