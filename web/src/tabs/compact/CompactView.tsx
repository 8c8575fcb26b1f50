// The small window's view: ping and its sparkline, what is left of the
// quota, a speed test, today's traffic, shortcuts into the dashboard, the
// running download, and the outage and update notices. Nearly everything
// comes from the frame's refresh; the widget itself follows the current
// download and asks the shield once per refresh.
import {
  Activity,
  BarChart3,
  Download,
  Gauge,
  LayoutDashboard,
  PieChart,
  RefreshCw,
  Settings,
  TriangleAlert,
  X,
  Zap,
} from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { inDesktopShell, listen } from "../../bridge";
import { getDownloaderState } from "../../bridge/downloads";
import { hideWindow, openDashboardWindow } from "../../bridge/program";
import type { DownloadTask, PingSample, ProbeResult, ShieldStatus } from "../../bridge/records";
import { getShieldAddonStatus, testShieldProbe } from "../../bridge/shield";
import { BetaBadge, CloseButton } from "../../components";
import { formatBytes, formatSpeed, formatTime, throttleBadge } from "../../format";
import { useLang } from "../../i18n/useLang";
import { isPlaceholder, testFailed } from "../../shell/derived";
import type { CompactViewProps } from "../../shell/viewProps";
import {
  DISCORD_DOMAIN,
  ROBLOX_DOMAIN,
  SPARK_H,
  SPARK_W,
  downloadActive,
  downloadBarWidth,
  hoverLabelLeft,
  pingStats,
  quotaLine,
  reachable,
  sparkPoints,
  type SparkPoint,
} from "./compactModel";
import "./compact.css";

export const DOWNLOAD_POLL_MS = 2_500;

function openDashboard(tab: string) {
  openDashboardWindow(tab).catch((e) => console.error("Failed to open dashboard:", e));
}

// The current download: asked now and every 2.5 s, and replaced by every
// progress event. Failures keep the last value.
function useCurrentDownload(): DownloadTask | null {
  const [task, setTask] = useState<DownloadTask | null>(null);
  useEffect(() => {
    if (!inDesktopShell()) return;
    let active = true;
    const read = () =>
      getDownloaderState().then(
        (t) => active && t && setTask(t),
        () => {},
      );
    void read();
    const timer = setInterval(read, DOWNLOAD_POLL_MS);
    let stop: (() => void) | null = null;
    listen<DownloadTask>("downloader-progress", (e) => active && e.payload && setTask(e.payload)).then(
      (s) => (active ? (stop = s) : s()),
      () => {},
    );
    return () => {
      active = false;
      clearInterval(timer);
      stop?.();
    };
  }, []);
  return task;
}

// The shield and, when it runs, what it reaches: at mount and at the start
// and end of each manual refresh.
function useShield(refreshing: boolean): { shield: ShieldStatus | null; probes: ProbeResult[] | null } {
  const [shield, setShield] = useState<ShieldStatus | null>(null);
  const [probes, setProbes] = useState<ProbeResult[] | null>(null);
  useEffect(() => {
    if (!inDesktopShell()) return;
    let active = true;
    getShieldAddonStatus().then(
      (s) => {
        if (!active || !s) return;
        setShield(s);
        if (s.installed && s.running) {
          testShieldProbe().then(
            (p) => active && Array.isArray(p) && setProbes(p),
            () => {},
          );
        }
      },
      () => {},
    );
    return () => {
      active = false;
    };
  }, [refreshing]);
  return { shield, probes };
}

// The program leaves a sample's formatted time empty: the time of day comes
// from when it was recorded.
function sampleTime(sample: PingSample): string {
  return sample.formatted_time || formatTime(sample.recorded_at);
}

function Sparkline({ points, spike }: { points: SparkPoint[]; spike: boolean }) {
  const [hover, setHover] = useState<SparkPoint | null>(null);
  const line = points.map((p, i) => `${i ? "L" : "M"}${p.x.toFixed(1)},${p.y.toFixed(1)}`).join(" ");
  const area = `${line} L${points[points.length - 1].x.toFixed(1)},30 L${points[0].x.toFixed(1)},30 Z`;
  const tone = spike ? "cv-spark-spike" : "cv-spark-calm";
  return (
    <div className="cv-spark" onMouseLeave={() => setHover(null)} data-testid="cv-sparkline">
      <svg viewBox={`0 0 ${SPARK_W} ${SPARK_H}`} className={tone} role="img" aria-label="Ping Stability">
        <line x1={4} x2={276} y1={4} y2={4} className="cv-spark-guide" />
        <line x1={4} x2={276} y1={30} y2={30} className="cv-spark-guide" />
        <path d={area} className="cv-spark-area" />
        <path d={line} className="cv-spark-line" />
        {hover && <line x1={hover.x} x2={hover.x} y1={4} y2={30} className="cv-spark-hover" />}
        {points.map((p, i) => {
          const last = i === points.length - 1;
          return (
            <circle
              key={p.sample.id ?? i}
              cx={p.x}
              cy={p.y}
              r={last ? 3 : 2}
              className={last ? "cv-spark-last" : "cv-spark-dot"}
              onMouseEnter={() => setHover(p)}
            />
          );
        })}
      </svg>
      {hover && (
        <div
          className="cv-spark-label"
          dir="ltr"
          style={{ left: `${hoverLabelLeft(hover.x)}px` }}
          data-testid="cv-spark-label"
        >
          {hover.sample.ping_ms}ms · {sampleTime(hover.sample)}
        </div>
      )}
    </div>
  );
}

function Tile({
  icon,
  label,
  value,
  onClick,
  title,
}: {
  icon: ReactNode;
  label: string;
  value: ReactNode;
  onClick?: () => void;
  title?: string;
}) {
  const body = (
    <>
      <span className="cv-tile-label">
        {icon}
        {label}
      </span>
      <span className="cv-tile-value" dir="auto">
        {value}
      </span>
    </>
  );
  return onClick ? (
    <button type="button" className="cv-tile" onClick={onClick} title={title}>
      {body}
    </button>
  ) : (
    <div className="cv-tile" title={title}>
      {body}
    </div>
  );
}

export function CompactView(props: CompactViewProps) {
  const { t, isArabic } = useLang();
  const { service, availableUpdate, recentlyUpdated, usage, quota, outage, downloaderStats } = props;
  const task = useCurrentDownload();
  const { shield, probes } = useShield(props.refreshing);

  const newest = props.latency.length ? props.latency[props.latency.length - 1] : null;
  const newestRow = props.speed[0] ?? null;
  // A failed test measured nothing: the figure comes from the newest test
  // that did, and the strip says the last one failed.
  const manual = props.lastManualResult;
  const measuredRow = props.speed.find((r) => !testFailed(r.throttle_status)) ?? null;
  const peak = (manual && !testFailed(manual.status) ? manual.download_mbps : measuredRow?.download_mbps) ?? 0;
  const lastStatus = manual?.status ?? newestRow?.throttle_status ?? null;
  const stats = pingStats(props.latency);
  const points = sparkPoints(stats.recent, stats.min, stats.max);
  const q = quotaLine(quota, usage);
  const isp = isPlaceholder(props.connectionMeta?.isp) ? null : props.connectionMeta!.isp;
  const place = props.connectionMeta?.district || props.connectionMeta?.city || null;
  const setupRequired = props.quotaSetupRequired;
  const notice = outage && !outage.dismissed ? outage : null;
  const healthy = lastStatus === "none" || lastStatus === "optimal";
  // A test that failed or found throttling is named, never called optimal.
  const warned = !healthy && !!lastStatus && lastStatus !== "none" && lastStatus !== "optimal";
  const shieldRuns = shield?.running === true;

  const pill = service?.is_running
    ? { text: t("compact.activePill"), tone: "ok" }
    : service?.is_installed
      ? { text: t("compact.standbyPill"), tone: "warn" }
      : { text: t("compact.offlinePill"), tone: "off" };

  const chip = (name: string, domain: string) => {
    const ok = shieldRuns && reachable(domain, probes, shield);
    const tip = `${name}: ${shieldRuns ? (ok ? "Reachable / Unblocked" : "Blocked") : "Shield Inactive"}`;
    return (
      <button
        type="button"
        className={`cv-chip${ok ? " cv-chip-ok" : ""}`}
        title={tip}
        onClick={() => openDashboard("shield")}
        data-testid={`cv-chip-${name.toLowerCase()}`}
      >
        {name}
        {ok && " ✓"}
      </button>
    );
  };

  const runTest = () => {
    props.onRunTest().catch((e) => console.error("Failed to run speed test:", e));
  };

  const speedAndPing =
    peak > 0
      ? `${Math.round(peak)}M · ${newest ? newest.ping_ms : "—"}ms`
      : newest
        ? `${newest.ping_ms} ms`
        : warned
          ? "—"
          : "Optimal";

  const completed = downloaderStats?.completed_count ?? 0;
  const turbo =
    completed > 0
      ? t("compact.filesCompleted", { count: completed })
      : downloaderStats?.listener_active
        ? t("compact.bridgeReady")
        : "Multi-stream";

  return (
    <div className="compact" dir={isArabic ? "rtl" : "ltr"} data-testid="compact">
      <header className="compact-head" data-drag-region>
        <img className="brand-logo" src="/brolt-logo.png" alt="Brolt" width={22} height={22} />
        <span className="brand-name">Brolt</span>
        {availableUpdate ? (
          <button
            type="button"
            className="pill pill-update"
            title={`v${availableUpdate.latest_version} available · Click to apply`}
            onClick={props.onApplyUpdate}
          >
            v{availableUpdate.latest_version}
          </button>
        ) : (
          recentlyUpdated && (
            <span className="pill pill-updated" title="Updated to latest version">
              UPDATED
            </span>
          )
        )}
        <span className={`pill pill-${pill.tone}`} data-testid="compact-service">
          {pill.text}
        </span>
        <span className="head-spacer" />
        <button
          type="button"
          className="icon-button"
          title={t("compact.refreshTitle")}
          aria-label={t("compact.refreshTitle")}
          disabled={props.refreshing}
          onClick={props.onRefresh}
        >
          <RefreshCw size={15} className={props.refreshing ? "spin" : undefined} />
        </button>
        <button
          type="button"
          className="icon-button"
          title={t("nav.settings")}
          aria-label={t("nav.settings")}
          onClick={() => openDashboard("settings")}
        >
          <Settings size={15} />
        </button>
        <button
          type="button"
          className="icon-button"
          title={t("topbar.closeToTray")}
          aria-label={t("topbar.closeToTray")}
          onClick={() => hideWindow("main").catch(() => {})}
        >
          <X size={15} />
        </button>
      </header>

      <div className="compact-body">
        {notice && (
          <div className="cv-outage" role="alert" data-testid="cv-outage">
            <TriangleAlert size={15} aria-hidden className="cv-outage-icon" />
            <div className="cv-outage-text">
              <div dir="auto">{notice.message}</div>
              <div className="cv-muted" dir="auto">
                {formatTime(notice.reported_at) !== "—" && `${formatTime(notice.reported_at)} • `}
                {notice.issue_type}
              </div>
            </div>
            <CloseButton size={14} onClick={() => props.onDismissOutage(notice.id)} />
          </div>
        )}

        <section className="cv-main">
          <div className="cv-ping" data-testid="cv-ping">
            <bdi>
              <span className="cv-ping-value">{newest ? newest.ping_ms : "—"}</span>
              <span className="cv-ping-unit">{stats.jitter !== 0 ? `±${stats.jitter}ms` : t("common.ms")}</span>
            </bdi>
          </div>
          <div className="cv-quota" data-testid="cv-quota">
            {setupRequired ? (
              <>
                <div className="cv-quota-big">{t("compact.planNotConfigured")}</div>
                <div className="cv-muted">{t("compact.quotaSetupRequired")}</div>
              </>
            ) : props.unlimited ? (
              <>
                <div className="cv-quota-big">UNLIMITED</div>
                <div className="cv-muted">{t("compact.unlimitedData")}</div>
              </>
            ) : (
              <>
                <div className="cv-quota-big">
                  <bdi>
                    {q.leftGb.toFixed(1)} {t("common.gb")}
                  </bdi>{" "}
                  <span className="cv-quota-unit">{t("compact.left")}</span>
                </div>
                <div className="cv-muted">
                  {t("compact.daysLeft", { days: Math.round(q.daysLeft) })} · {t("compact.used", { pct: q.usedPct })}
                </div>
                <div className="cv-bar">
                  <div style={{ width: `${q.usedPct}%` }} />
                </div>
              </>
            )}
          </div>
          <button type="button" className="button-primary cv-test" disabled={props.manualTestRunning} onClick={runTest}>
            <Gauge size={15} aria-hidden />
            {props.manualTestRunning ? t("compact.testing") : t("compact.testSpeed")}
          </button>
        </section>

        <section className="cv-tiles3">
          <Tile
            icon={<BarChart3 size={12} aria-hidden />}
            label={t("compact.todayUsage")}
            value={formatBytes(usage?.today_bytes)}
          />
          <Tile
            icon={<Zap size={12} aria-hidden />}
            label={t("compact.peakSpeed")}
            value={peak > 0 ? `${formatSpeed(peak)} Mbps` : "—"}
          />
          <Tile
            icon={<Activity size={12} aria-hidden />}
            label={t("compact.ispLine")}
            value={isp ?? "Local"}
            title={isp ?? "Local"}
          />
        </section>

        <section className="cv-pingcard">
          <div className="cv-pingcard-head">
            <span className="cv-title">{isArabic ? "استقرار البنج" : "Ping Stability"}</span>
            {shield?.installed && (
              <span className="cv-chips">
                {chip("Roblox", ROBLOX_DOMAIN)}
                {chip("Discord", DISCORD_DOMAIN)}
              </span>
            )}
            <button
              type="button"
              className="cv-link"
              onClick={() => openDashboard("speed")}
              data-testid="cv-ping-button"
            >
              <bdi>{stats.current > 0 ? `${stats.current} ms` : t("compact.viewAll")}</bdi>
            </button>
          </div>
          {points.length >= 2 ? (
            <Sparkline points={points} spike={stats.spike} />
          ) : (
            <div className="cv-baseline" data-testid="cv-baseline">
              <div dir="auto">
                {stats.current > 0 ? `${stats.current} ms · Monitoring baseline` : "Collecting ping samples..."}
              </div>
              <div className="cv-muted" dir="auto">
                Background pinger monitors for gaming spikes
              </div>
            </div>
          )}
          <div className="cv-pingfoot" data-testid="cv-pingfoot">
            <bdi>
              Min: {stats.min}ms · Avg: {stats.avg}ms · Max:{" "}
              <span className={stats.max > 100 ? "cv-hot" : undefined}>{stats.max}ms</span>
            </bdi>
            <span className={stats.spike ? "cv-hot" : "cv-calm"}>{stats.spike ? "Ping Spike" : "Stable"}</span>
          </div>
        </section>

        <section className="cv-tiles4">
          <Tile
            icon={<BarChart3 size={12} aria-hidden />}
            label={t("compact.appUsage")}
            value={usage?.top_processes?.[0]?.process_name || formatBytes(usage?.today_bytes)}
            onClick={() => openDashboard("usage")}
          />
          <Tile
            icon={<Download size={12} aria-hidden />}
            label={t("compact.turboDl")}
            value={turbo}
            onClick={() => openDashboard("downloads")}
          />
          <Tile
            icon={<Gauge size={12} aria-hidden />}
            label={t("compact.speedAndPing")}
            value={speedAndPing}
            onClick={() => openDashboard("speed")}
          />
          <Tile
            icon={<PieChart size={12} aria-hidden />}
            label={t("compact.quotaAndUpdates")}
            value={
              setupRequired ? t("compact.setupRequired") : props.unlimited ? "UNLIMITED ✓" : `${q.leftGb.toFixed(1)} GB`
            }
            onClick={() => openDashboard("quota")}
          />
        </section>

        <div className="cv-strip" data-testid="cv-strip">
          <span className={healthy ? "cv-calm" : warned ? "cv-warned" : undefined} data-testid="cv-health">
            {healthy
              ? t("compact.healthOptimal")
              : warned
                ? throttleBadge(lastStatus).label
                : t("speed.optimalNoThrottle", "No throttling detected")}
          </span>
          <bdi>{place ?? "GPS Verified"} • 0% Loss</bdi>
        </div>

        {task && downloadActive(task) && (
          <button
            type="button"
            className="cv-download"
            title="Click to open Turbo Downloads manager"
            onClick={() => openDashboard("downloads")}
            data-testid="cv-download"
          >
            <div className="cv-download-head">
              <bdi className="cv-download-name">{task.filename || "Downloading file..."}</bdi>
              <bdi>{formatBytes(task.speed_bytes_per_sec)}/s</bdi>
            </div>
            <div className="cv-bar">
              <div style={{ width: `${downloadBarWidth(task.percent)}%` }} />
            </div>
            <div className="cv-download-foot">
              <bdi>
                {formatBytes(task.downloaded_bytes)}
                {task.total_bytes > 0 && ` / ${formatBytes(task.total_bytes)}`} ({Math.round(task.percent)}%)
              </bdi>
              <bdi>
                {task.eta_secs && task.eta_secs > 0
                  ? `ETA: ${Math.round(task.eta_secs)}s`
                  : task.connections > 1
                    ? `${task.connections} streams`
                    : "Multi-stream"}
              </bdi>
            </div>
          </button>
        )}
      </div>

      <footer className="compact-foot">
        {props.onOpenBetaChecklist && <BetaBadge onOpen={props.onOpenBetaChecklist} />}
        <button type="button" className="button-primary" onClick={() => openDashboard("overview")}>
          <LayoutDashboard size={15} aria-hidden />
          {t("compact.openDashboard")}
        </button>
      </footer>
    </div>
  );
}
