// The provider and its speed: the last test's four figures and the button
// that runs a new one.
import { Activity, ArrowDown, ArrowUp, Gauge, TriangleAlert, Waves } from "lucide-react";
import type { ReactNode } from "react";
import { ForeignName, Panel, Tile } from "../../components";
import { formatDateTime, formatSpeed, isolateDate, revealControls, throttleBadge, useClock12h } from "../../format";
import { useLang } from "../../i18n/useLang";
import { IspLogo } from "../../isp";
import { justRanKey } from "../../shell/derived";
import { LinkButton } from "./LinkButton";
import type { OverviewViewProps } from "./overviewProps";

// `unread`: no figure, and the history it comes from cannot be read.
function SpeedTile(p: {
  icon: ReactNode;
  label: string;
  value: string | null;
  unit: string;
  caption: string;
  unread: boolean;
}) {
  const { t } = useLang();
  return (
    <Tile
      className="ov-tile"
      label={
        <>
          {p.icon}
          {p.label}
        </>
      }
      note={p.value !== null ? p.caption : p.unread ? t("common.cannotBeRead") : t("overview.runTestToMeasure")}
    >
      {p.value ?? "—"}
      {p.value !== null && <span className="ov-tile-unit">{p.unit}</span>}
    </Tile>
  );
}

export function ProviderPanel(p: OverviewViewProps) {
  const { t } = useLang();
  const twelve = useClock12h();
  const { derived, data } = p;
  const withLatency = derived.hasSpeedResult || derived.newestSample !== null;
  const latencyUnread = derived.speedUnread || derived.latencyUnread;
  const status = derived.lastTestFailed
    ? throttleBadge("test_failed").label
    : derived.hasSpeedResult
      ? p.manualTestRanHere
        ? t(justRanKey(data.lastManualResult))
        : t("overview.testedOn", { date: isolateDate(formatDateTime(derived.newestSpeedRow?.recorded_at, twelve)) })
      : derived.speedUnread
        ? t("speed.historyUnread")
        : t("overview.runTestToMeasure");
  const vpn = data.lastManualResult?.vpn_warning;
  return (
    <Panel className="ov-provider">
      <div className="ov-provider-head">
        <IspLogo name={derived.detectedIspName} size="lg" />
        <div className="ov-provider-name flex-fill">
          <div className="ov-strong" data-testid="ov-isp" title={revealControls(derived.detectedIspName)}>
            <ForeignName text={derived.detectedIspName} />
          </div>
          <div className="ov-muted ov-small">{t("overview.activeProvider")}</div>
        </div>
        <div className="ov-provider-actions">
          <button type="button" className="button-primary" disabled={p.manualTestRunning} onClick={p.onRunSpeedTest}>
            <Gauge size={15} aria-hidden />
            {p.manualTestRunning ? t("overview.testing") : t("overview.runSpeedTest")}
          </button>
          <LinkButton onClick={() => p.onOpenTab("speed")}>{t("overview.fullDiagnostics")}</LinkButton>
        </div>
      </div>
      <div
        className={derived.lastTestFailed ? "ov-small ov-failed" : "ov-muted ov-small"}
        data-testid="ov-speed-status"
      >
        {status}
      </div>
      <div className="ov-tiles">
        <SpeedTile
          icon={<ArrowDown size={13} aria-hidden />}
          label={t("common.download")}
          value={derived.hasSpeedResult ? formatSpeed(derived.downloadMbps) : null}
          unit={t("common.mbps")}
          caption={t("overview.downlinkBandwidth")}
          unread={derived.speedUnread}
        />
        <SpeedTile
          icon={<ArrowUp size={13} aria-hidden />}
          label={t("common.upload")}
          value={derived.hasSpeedResult ? formatSpeed(derived.uploadMbps) : null}
          unit={t("common.mbps")}
          caption={t("overview.uplinkBandwidth")}
          unread={derived.speedUnread}
        />
        <SpeedTile
          icon={<Activity size={13} aria-hidden />}
          label={t("common.ping")}
          value={withLatency ? String(derived.pingMs) : null}
          unit={t("common.ms")}
          caption={t("overview.roundTripLatency")}
          unread={latencyUnread}
        />
        <SpeedTile
          icon={<Waves size={13} aria-hidden />}
          label={t("common.jitter")}
          value={withLatency ? String(derived.jitterMs) : null}
          unit={t("common.ms")}
          caption={t("overview.latencyStability")}
          unread={latencyUnread}
        />
      </div>
      {vpn && (
        <div className="ov-warning" role="status">
          <TriangleAlert size={14} aria-hidden /> {vpn}
        </div>
      )}
    </Panel>
  );
}
