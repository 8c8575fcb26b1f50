// The background ping over time, with the newest figures beside the title;
// while the program cannot read the samples, a notice says so above the
// samples read last, if any.
import type { PingSample } from "../../bridge/records";
import { Panel, PingChart } from "../../components";
import { useLang } from "../../i18n/useLang";
import { HistoryUnreadNotice } from "../../measure";
import { historyView } from "../../measure/historyRead";

export function PingCard({ latency, error }: { latency: PingSample[]; error: string | null }) {
  const { t } = useLang();
  const view = historyView(latency.length, error);
  const newest = latency.length > 0 ? latency[latency.length - 1] : null;
  return (
    <Panel className="measure-card" cut="md">
      <div className="latency-card-head">
        <div>
          <h2>{t("speed.pingOverTime")}</h2>
          <p className="measure-subtitle">{t("speed.pingOverTimeDesc")}</p>
        </div>
        {newest && (
          <div className="latency-chart-figures">
            <span>
              {t("common.ping")} <strong className="num">{newest.ping_ms}</strong> {t("common.ms")}
            </span>
            <span>
              {t("common.jitter")} <strong className="num">±{newest.jitter_ms}</strong> {t("common.ms")}
            </span>
          </div>
        )}
      </div>
      <HistoryUnreadNotice kind="latency" view={view} message={error} testId="latency-unread" />
      {view === "none" && (
        <p className="latency-empty" data-testid="latency-no-samples">
          {t("speed.noPingSamples")}
        </p>
      )}
      {latency.length > 0 && <PingChart samples={latency} />}
    </Panel>
  );
}
