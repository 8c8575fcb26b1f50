// The background ping over time, with the newest figures beside the title.
import type { PingSample } from "../../bridge/records";
import { Panel, PingChart } from "../../components";
import { useLang } from "../../i18n/useLang";

export function PingCard({ latency }: { latency: PingSample[] }) {
  const { t } = useLang();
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
      {latency.length === 0 ? (
        <p className="latency-empty" data-testid="latency-no-samples">
          {t("speed.noPingSamples")}
        </p>
      ) : (
        <PingChart samples={latency} />
      )}
    </Panel>
  );
}
