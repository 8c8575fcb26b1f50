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
  type LucideIcon,
} from "lucide-react";
import { useEffect, useState } from "react";
import { formatDateTime, formatSpeed, throttleBadge, useClock12h } from "../../format";
import { useLang } from "../../i18n/useLang";
import { hasSelfCarePortal } from "../../isp";
import type { Derived } from "../../shell/derived";
import { useShell, type ShellData } from "../../shell/ShellProvider";
import type { TabId } from "../../shell/tabs";
import {
  DEFAULT_LISTENER_PORT,
  pingVerdict,
  quotaFigures,
  relativeTime,
  shieldProfileSegment,
  shieldState,
} from "./overviewModel";
import "./overview.css";

export interface StatusColumnViewProps {
  data: ShellData;
  derived: Derived;
  manualTestRanHere: boolean;
  nowMs: number;
  onOpenTab: (tab: TabId) => void;
  onOpenQuotaSetup: () => void;
  onOpenAutoDownload: () => void;
}

type Tone = "ok" | "warn" | "off" | "info" | "alert";

interface TileProps {
  id: string;
  icon: LucideIcon;
  label: string;
  value: string;
  note?: string;
  tone?: Tone;
  tip?: string;
  onClick?: () => void;
}

function Tile({ id, icon: Icon, label, value, note, tone = "info", tip, onClick }: TileProps) {
  const body = (
    <>
      <span className="sc-label">
        <Icon size={12} aria-hidden />
        {label}
      </span>
      <span className="sc-value">
        <bdi>{value}</bdi>
      </span>
      {note && (
        <span className="sc-note">
          <bdi>{note}</bdi>
        </span>
      )}
    </>
  );
  const className = `sc-tile sc-${tone}`;
  return onClick ? (
    <button type="button" className={className} title={tip} data-testid={`sc-${id}`} onClick={onClick}>
      {body}
    </button>
  ) : (
    <div className={className} title={tip} data-testid={`sc-${id}`}>
      {body}
    </div>
  );
}

export function StatusColumnView(p: StatusColumnViewProps) {
  const { t } = useLang();
  const twelve = useClock12h();
  const { data, derived } = p;
  const service = data.service;

  const monitoring: Pick<TileProps, "value" | "tone"> = service?.is_running
    ? { value: t("glance.active"), tone: "ok" }
    : service?.is_installed
      ? { value: service.status_text || t("common.stopped"), tone: "warn" }
      : { value: t("common.offline"), tone: "off" };

  const newest = derived.newestSpeedRow;
  const completion = derived.lastTestFailed
    ? throttleBadge("test_failed").label
    : p.manualTestRanHere
      ? t("overview.completedJustNow")
      : newest
        ? formatDateTime(newest.recorded_at, twelve)
        : "";
  const speedTip = derived.hasSpeedResult
    ? [
        `Download: ${formatSpeed(derived.downloadMbps)} Mbps`,
        `Upload: ${formatSpeed(derived.uploadMbps)} Mbps`,
        `Ping: ${derived.pingMs} ms`,
        `Jitter: ${derived.jitterMs} ms`,
        completion,
      ].join("\n")
    : t("overview.runTestToMeasure");

  const figures = quotaFigures(derived.usedGb, derived.totalGb, data.quota);
  const quota: Pick<TileProps, "value" | "note" | "tone"> = derived.unlimited
    ? { value: "UNLIMITED", note: "Unmetered", tone: "ok" }
    : derived.quotaSetupRequired
      ? { value: "Setup", note: "Required", tone: "warn" }
      : {
          value: `${Math.max(0, 100 - figures.usedPct)}%`,
          note: `${Math.round(derived.remainingGb)} GB left`,
          tone: figures.overPace ? "warn" : "ok",
        };

  const row = data.syncedRow;
  const portalIsp = hasSelfCarePortal(derived.detectedIspName) || (derived.syncedMatch && hasSelfCarePortal(row?.isp));
  const showSmartQuota = portalIsp && row?.source !== "manual_override";

  const shield = data.shieldStatus;
  const shieldNow = shieldState(shield);
  const shieldTip =
    shieldNow === "running"
      ? [
          "DPI Shield: ACTIVE",
          `Profile: ${shield?.active_profile_name || shield?.active_profile || "Default"}`,
          `Uptime: ${Math.floor((shield?.uptime_seconds ?? 0) / 60)} min`,
        ].join("\n")
      : shieldNow === "installed"
        ? "DPI Shield: STANDBY\nClick to open and activate"
        : "DPI Shield: NOT INSTALLED";

  const preset = data.audit?.active_preset;
  const linkSpeed = data.audit?.link_speed_mbps;
  const optimizerTip = preset
    ? [
        `Optimizer: ${preset.toUpperCase()}`,
        `Adapter: ${data.audit?.adapter_name || "Active"}`,
        `Speed: ${linkSpeed ?? "—"} Mbps`,
      ].join("\n")
    : "Network Optimizer: Standard OS Config\nClick to tune network";

  const notice = data.outage && !data.outage.dismissed ? data.outage : null;

  const stats = data.downloaderStats;
  const port = stats?.listener_port ?? DEFAULT_LISTENER_PORT;
  const listening = stats?.listener_active === true;
  const extensionStatus = derived.extensionLive
    ? "Connected (Live Handoff Active)"
    : listening
      ? `Listening (Port ${port})`
      : "Offline";

  return (
    <aside className="status-column" data-testid="status-column">
      <Tile id="monitoring" icon={Monitor} label={t("glance.monitoring")} {...monitoring} />
      <Tile
        id="speed"
        icon={Gauge}
        label={t("glance.speed")}
        value={derived.hasSpeedResult ? `${Math.round(derived.downloadMbps)} Mbps` : "—"}
        note={
          derived.lastTestFailed
            ? throttleBadge("test_failed").label
            : derived.hasSpeedResult
              ? p.manualTestRanHere
                ? t("overview.completedJustNow")
                : relativeTime(newest?.recorded_at, p.nowMs)
              : "—"
        }
        tip={speedTip}
        onClick={() => p.onOpenTab("speed")}
      />
      <Tile
        id="ping"
        icon={Activity}
        label={t("glance.ping")}
        value={derived.pingMs > 0 ? `${derived.pingMs} ms` : "—"}
        note={pingVerdict(derived.pingMs)}
        tone={derived.pingMs <= 0 ? "info" : derived.pingMs < 60 ? "ok" : "warn"}
        onClick={() => p.onOpenTab("latency")}
      />
      <Tile
        id="quota"
        icon={PieChart}
        label={t("glance.quota")}
        {...quota}
        onClick={derived.quotaSetupRequired ? p.onOpenQuotaSetup : () => p.onOpenTab("quota")}
      />
      {showSmartQuota && (
        <Tile
          id="smart-quota"
          icon={Sparkles}
          label={t("glance.smartQuota")}
          value={derived.syncedMatch && row ? "Synced" : "Available"}
          note={derived.syncedMatch ? (row?.last_verified_at ? "Verified" : "Active") : t("glance.needsSync")}
          tone={derived.syncedMatch ? "ok" : "info"}
          onClick={() => p.onOpenTab("quota")}
        />
      )}
      <Tile
        id="shield"
        icon={ShieldCheck}
        label="SHIELD"
        value={shieldNow === "running" ? "Active" : shieldNow === "installed" ? "Standby" : "Offline"}
        note={shieldNow === "running" ? shieldProfileSegment(shield?.active_profile) : "DPI Filter"}
        tone={shieldNow === "running" ? "ok" : shieldNow === "installed" ? "warn" : "off"}
        tip={shieldTip}
        onClick={() => p.onOpenTab("shield")}
      />
      <Tile
        id="optimizer"
        icon={SlidersHorizontal}
        label="OPTIMIZER"
        value={preset ? preset.toUpperCase() : "Standard"}
        note={linkSpeed ? `${linkSpeed} Mbps` : "Tuning"}
        tone={preset ? "ok" : "info"}
        tip={optimizerTip}
        onClick={() => p.onOpenTab("optimizer")}
      />
      <Tile
        id="connection"
        icon={Globe}
        label={t("nav.connection")}
        value={derived.detectedIspName}
        note="● Connected"
        tone="ok"
        tip={derived.detectedIspName}
      />
      <Tile
        id="outage"
        icon={Radar}
        label={t("glance.outage")}
        value={notice ? t("glance.alert") : t("glance.noReports")}
        note={notice ? notice.issue_type : data.meta?.district || t("glance.unverified")}
        tone={notice ? "alert" : "ok"}
      />
      <Tile
        id="extension"
        icon={Plug}
        label={t("glance.extension")}
        value={listening ? (derived.extensionLive ? t("glance.connected") : t("glance.ready")) : t("common.offline")}
        note={listening ? `${t("glance.autoDl")} (${port})` : t("common.stopped")}
        tone={listening ? (derived.extensionLive ? "ok" : "info") : "off"}
        tip={[
          "Chrome Extension Auto-Downloader Bridge",
          `Status: ${extensionStatus}`,
          "Browser downloads ≥50 MB are automatically handed off to Brolt.",
        ].join("\n")}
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

// Relative times move on by themselves, not only when new data arrives.
function useTick(periodMs: number) {
  const [, setTick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setTick((n) => n + 1), periodMs);
    return () => clearInterval(timer);
  }, [periodMs]);
}

export function StatusColumn() {
  const shell = useShell();
  useTick(15_000);
  return (
    <StatusColumnView
      data={shell.data}
      derived={shell.derived}
      manualTestRanHere={shell.manualTestRanHere}
      nowMs={Date.now()}
      onOpenTab={shell.setActiveTab}
      onOpenQuotaSetup={() => shell.openDialog("quotaSetup")}
      onOpenAutoDownload={() => shell.openDialog("autoDownload")}
    />
  );
}
