// The ten newest tests, manual and automatic; while the program cannot read
// them, a notice says so above the tests read last, if any.
import type { SpeedTestRecord } from "../../bridge/records";
import { FigureTable, Panel } from "../../components";
import { formatDateTime, formatSpeed } from "../../format";
import { useLang } from "../../i18n/useLang";
import { HistoryUnreadNotice, MeasureBadge } from "../../measure";
import { historyView } from "../../measure/historyRead";
import { StatusBadge } from "./StatusBadge";
import { sourceLabel } from "./speedView";

export function SpeedHistory({ speed, error }: { speed: SpeedTestRecord[]; error: string | null }) {
  const { t } = useLang();
  const view = historyView(speed.length, error);
  const columns = [
    t("speed.colTime"),
    t("speed.colSource"),
    t("speed.colDownload"),
    t("speed.colUpload"),
    t("speed.colPing"),
    t("speed.colStatus"),
  ];
  return (
    <Panel className="measure-card speed-history" cut="md">
      <h2>{t("speed.testHistory")}</h2>
      <p className="measure-subtitle">{t("speed.testHistoryDesc")}</p>
      <HistoryUnreadNotice kind="speed" view={view} message={error} testId="speed-history-unread" />
      {view !== "unread" && (
        <FigureTable
          className="speed-table"
          testId="speed-history"
          columns={columns}
          empty={speed.length === 0 ? t("speed.emptyHistory") : undefined}
        >
          {speed.slice(0, 10).map((row, i) => {
            const src = sourceLabel(row.source);
            return (
              <tr key={`${row.id}-${i}`} data-testid="speed-history-row">
                <td>
                  <bdi className="ltr-run">{formatDateTime(row.recorded_at)}</bdi>
                </td>
                <td>
                  <MeasureBadge color={src.color} dir="auto">
                    {src.label}
                  </MeasureBadge>
                </td>
                <td className="num">
                  <bdi className="ltr-run">
                    {formatSpeed(row.download_mbps)} {t("common.mbps")}
                  </bdi>
                </td>
                <td className="num">
                  <bdi className="ltr-run">
                    {formatSpeed(row.upload_mbps)} {t("common.mbps")}
                  </bdi>
                </td>
                <td className="num">
                  <bdi className="ltr-run">
                    {Math.round(row.ping_ms)} {t("common.ms")}
                  </bdi>
                </td>
                <td>
                  <StatusBadge status={row.throttle_status} />
                </td>
              </tr>
            );
          })}
        </FigureTable>
      )}
    </Panel>
  );
}
