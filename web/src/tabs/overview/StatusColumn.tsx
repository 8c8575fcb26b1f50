// The narrow column at the dashboard's edge, on every tab: one tile per
// thing worth a glance, each opening where it is looked after.
import {
  Activity,
  Gauge,
  Globe,
  Monitor,
  PieChart,
  Plug,
  Radar,
  Settings,
  ShieldCheck,
  SlidersHorizontal,
  Sparkles,
} from "lucide-react";
import { formatDateTime, formatSpeed, revealControls, throttleBadge, useClock12h } from "../../format";
import { useLang } from "../../i18n/useLang";
import { hasSelfCarePortal } from "../../isp";
import { justRanKey } from "../../shell/derived";
import {
  DEFAULT_LISTENER_PORT,
  extensionTip,
  optimizerTip,
  pingVerdict,
  quotaFigures,
  quotaGlance,
  relativeTime,
  shieldProfileSegment,
  shieldState,
  shieldTip,
} from "./overviewModel";
import type { StatusColumnViewProps } from "./overviewProps";
import { StatusTile, type StatusTileProps } from "./StatusTile";
import { useStatusColumn } from "./useStatusColumn";
import "./overview.css";

export type { StatusColumnViewProps } from "./overviewProps";

export function StatusColumnView(p: StatusColumnViewProps) {
  const { t } = useLang();
  const twelve = useClock12h();
  const { data, derived } = p;
  const service = data.service;

  const monitoring: Pick<StatusTileProps, "value" | "tone"> = service?.is_running
    ? { value: t("glance.active"), tone: "ok" }
    : service?.is_installed
      ? { value: service.status_text || t("common.stopped"), tone: "warn" }
      : { value: t("common.offline"), tone: "off" };

  const newest = derived.newestSpeedRow;
  const failed = derived.lastTestFailed ? throttleBadge("test_failed").label : null;
  const justNow = p.manualTestRanHere ? t(justRanKey(data.lastManualResult)) : null;
  const justNowNote = p.manualTestRanHere ? t(justRanKey(data.lastManualResult, true)) : null;
  const speedTip = derived.hasSpeedResult
    ? [
        `Download: ${formatSpeed(derived.downloadMbps)} Mbps`,
        `Upload: ${formatSpeed(derived.uploadMbps)} Mbps`,
        `Ping: ${derived.pingMs} ms`,
        `Jitter: ${derived.jitterMs} ms`,
        failed ?? justNow ?? (newest ? formatDateTime(newest.recorded_at, twelve) : ""),
      ].join("\n")
    : derived.speedUnread
      ? t("speed.historyUnread")
      : t("overview.runTestToMeasure");

  const figures = quotaFigures(derived.usedGb, derived.totalGb, data.quota);
  const quota = quotaGlance(
    derived.unlimited,
    derived.quotaSetupRequired,
    derived.remainingGb,
    figures,
    derived.quotaUnread ? derived.quotaGb : null,
  );

  const row = data.syncedRow;
  const portalIsp = hasSelfCarePortal(derived.detectedIspName) || (derived.syncedMatch && hasSelfCarePortal(row?.isp));
  const showSmartQuota = portalIsp && row?.source !== "manual_override";

  const shield = data.shieldStatus;
  const shieldNow = shieldState(shield);
  const preset = data.audit?.active_preset;
  const linkSpeed = data.audit?.link_speed_mbps;
  const notice = data.outage && !data.outage.dismissed ? data.outage : null;

  const stats = data.downloaderStats;
  const port = stats?.listener_port ?? DEFAULT_LISTENER_PORT;
  const listening = stats?.listener_active === true;

  return (
    <aside className="status-column" data-testid="status-column">
      <StatusTile id="monitoring" icon={Monitor} label={t("glance.monitoring")} {...monitoring} />
      <StatusTile
        id="speed"
        icon={Gauge}
        label={t("glance.speed")}
        value={derived.hasSpeedResult ? `${Math.round(derived.downloadMbps)} Mbps` : "—"}
        note={failed ?? (derived.hasSpeedResult ? (justNowNote ?? relativeTime(newest?.recorded_at, p.nowMs)) : "—")}
        tip={speedTip}
        onClick={() => p.onOpenTab("speed")}
      />
      <StatusTile
        id="ping"
        icon={Activity}
        label={t("glance.ping")}
        value={derived.pingMs > 0 ? `${derived.pingMs} ms` : "—"}
        note={pingVerdict(derived.pingMs)}
        tone={derived.pingMs <= 0 ? "info" : derived.pingMs < 60 ? "ok" : "warn"}
        onClick={() => p.onOpenTab("latency")}
      />
      <StatusTile
        id="quota"
        icon={PieChart}
        label={t("glance.quota")}
        {...quota}
        onClick={derived.quotaSetupRequired ? p.onOpenQuotaSetup : () => p.onOpenTab("quota")}
      />
      {showSmartQuota && (
        <StatusTile
          id="smart-quota"
          icon={Sparkles}
          label={t("glance.smartQuota")}
          value={derived.syncedMatch && row ? "Synced" : "Available"}
          note={derived.syncedMatch ? (row?.last_verified_at ? "Verified" : "Active") : t("glance.needsSync")}
          tone={derived.syncedMatch ? "ok" : "info"}
          onClick={() => p.onOpenTab("quota")}
        />
      )}
      <StatusTile
        id="shield"
        icon={ShieldCheck}
        label="SHIELD"
        value={shieldNow === "running" ? "Active" : shieldNow === "installed" ? "Standby" : "Offline"}
        note={shieldNow === "running" ? shieldProfileSegment(shield?.active_profile) : "DPI Filter"}
        tone={shieldNow === "running" ? "ok" : shieldNow === "installed" ? "warn" : "off"}
        tip={shieldTip(shield)}
        onClick={() => p.onOpenTab("shield")}
      />
      <StatusTile
        id="optimizer"
        icon={SlidersHorizontal}
        label="OPTIMIZER"
        value={preset ? preset.toUpperCase() : "Standard"}
        note={linkSpeed ? `${linkSpeed} Mbps` : "Tuning"}
        tone={preset ? "ok" : "info"}
        tip={optimizerTip(data.audit)}
        onClick={() => p.onOpenTab("optimizer")}
      />
      <StatusTile
        id="connection"
        icon={Globe}
        label={t("nav.connection")}
        value={revealControls(derived.detectedIspName)}
        note="● Connected"
        tone="ok"
        tip={revealControls(derived.detectedIspName)}
      />
      <StatusTile
        id="outage"
        icon={Radar}
        label={t("glance.outage")}
        value={notice ? t("glance.alert") : t("glance.noReports")}
        note={notice ? notice.issue_type : revealControls(data.meta?.district) || t("glance.unverified")}
        tone={notice ? "alert" : "ok"}
      />
      <StatusTile
        id="extension"
        icon={Plug}
        label={t("glance.extension")}
        value={listening ? (derived.extensionLive ? t("glance.connected") : t("glance.ready")) : t("common.offline")}
        note={listening ? `${t("glance.autoDl")} (${port})` : t("common.stopped")}
        tone={listening ? (derived.extensionLive ? "ok" : "info") : "off"}
        tip={extensionTip(derived.extensionLive, listening, port)}
        onClick={() => {
          p.onOpenTab("downloads");
          p.onOpenAutoDownload();
        }}
      />
      <button type="button" className="sc-settings" data-testid="sc-settings" onClick={() => p.onOpenTab("settings")}>
        <Settings size={14} aria-hidden />
        {t("nav.settings")}
      </button>
    </aside>
  );
}

export function StatusColumn() {
  return <StatusColumnView {...useStatusColumn()} />;
}
