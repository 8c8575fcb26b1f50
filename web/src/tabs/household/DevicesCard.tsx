// What each computer of the home used today and over the last 30 days.
import { Panel } from "../../components";
import { formatBytes, rawText, revealControls } from "../../format";
import { idStart, type DeviceSummary } from "../../household/household";
import { useHouseholdText } from "./text";

export function DevicesCard({
  summary,
  userId,
}: {
  summary: { devices: DeviceSummary[]; grandTotal: number };
  userId: string;
}) {
  const { t, tx } = useHouseholdText();
  return (
    <Panel className="hh-card">
      <div className="hh-card-head head-row">
        <div>
          <h2>{t("household.trackedDevices")}</h2>
          <p>{t("household.featureTrackedDevicesDesc")}</p>
        </div>
        <strong data-testid="hh-grand-total">
          {t("common.total")}: {formatBytes(summary.grandTotal)}
        </strong>
      </div>
      {summary.devices.length === 0 ? (
        <p className="hh-note">
          {t("usage.noUsageRecorded", {
            defaultValue: tx("No usage data recorded yet.", "لم تُسجَّل بيانات استهلاك بعد."),
          })}
        </p>
      ) : (
        <table className="hh-devices">
          <thead>
            <tr>
              <th>{t("household.colDevice")}</th>
              <th>{t("household.colToday")}</th>
              <th>{t("household.colCycleTotal")}</th>
              <th>%</th>
            </tr>
          </thead>
          <tbody>
            {summary.devices.map((d) => (
              <tr key={rawText(d.deviceId)} data-testid="hh-device">
                <td>
                  <strong>{revealControls(d.name)}</strong>
                  {d.userId === userId && <span className="pill pill-ok">{tx("This Device", "هذا الجهاز")}</span>}
                  <small data-testid="hh-device-foot">
                    {/* " ·" and " " stay two text pieces: joined, the line is shaped a little differently. */}
                    <bdi className="ltr-run">ID: {idStart(d.deviceId, 16)}...</bdi>
                    {" ·"} {tx("Last active ", "آخر نشاط ")}
                    <bdi className="ltr-run">{d.lastActive}</bdi>
                  </small>
                </td>
                <td>
                  <bdi className="ltr-run">{formatBytes(d.todayBytes)}</bdi>
                </td>
                <td>
                  <bdi className="ltr-run">{formatBytes(d.totalBytes)}</bdi>
                </td>
                <td>
                  <span className="hh-share">{d.share}%</span>
                  <span className="hh-bar">
                    <span style={{ width: `${d.share}%` }} />
                  </span>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Panel>
  );
}
