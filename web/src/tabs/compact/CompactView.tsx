// The small window's view: ping and its sparkline, what is left of the
// quota, a speed test, today's traffic, shortcuts into the dashboard, the
// running download, and the outage and update notices. Nearly everything
// comes from the frame's refresh; the widget itself follows the current
// download and asks the shield once per refresh.
import { Activity, BarChart3, Download, Gauge, LayoutDashboard, PieChart, Zap } from "lucide-react";
import { BetaBadge, ForeignName } from "../../components";
import { formatBytes, formatSpeed, revealControls } from "../../format";
import { useLang } from "../../i18n/useLang";
import { isPlaceholder } from "../../shell/derived";
import { historyView } from "../../measure/historyRead";
import type { CompactViewProps } from "../../shell/viewProps";
import { CompactHead } from "./CompactHead";
import { CompactTile } from "./CompactTile";
import { downloadActive, pingStats, quotaLine, sparkPoints, speedAndPingText, speedSummary } from "./compactModel";
import { MainCard } from "./MainCard";
import { PingCard } from "./PingCard";
import { openDashboard, useCurrentDownload, useShield } from "./useWidget";
import { DownloadCard, HealthStrip, OutageNotice, UsageReadNotice } from "./WidgetNotices";
import "./compact.css";

export { DOWNLOAD_POLL_MS } from "./useWidget";

export function CompactView(props: CompactViewProps) {
  const { t, isArabic } = useLang();
  const { usage, quota, outage, downloaderStats, unlimited } = props;
  const task = useCurrentDownload();
  const { shield, probes } = useShield(props.refreshing);

  const newest = props.latency.length ? props.latency[props.latency.length - 1] : null;
  const speed = speedSummary(props.lastManualResult, props.speed);
  // No test to go by, and the speed tests cannot be read: nothing is called
  // optimal.
  const speedUnread = historyView(props.speed.length, props.speedError) === "unread" && !speed.lastStatus;
  const stats = pingStats(props.latency);
  const q = quotaLine(quota, usage, props.plan);
  const today = props.usageUnread ? "—" : formatBytes(usage?.today_bytes);
  const isp = isPlaceholder(props.connectionMeta?.isp) ? null : props.connectionMeta!.isp;
  const place = props.connectionMeta?.district || props.connectionMeta?.city || null;
  const setupRequired = props.quotaSetupRequired;
  const notice = outage && !outage.dismissed ? outage : null;

  const runTest = () => {
    props.onRunTest().catch((e) => console.error("Failed to run speed test:", e));
  };

  const completed = downloaderStats?.completed_count ?? 0;
  const turbo =
    completed > 0
      ? t("compact.filesCompleted", { count: completed })
      : downloaderStats?.listener_active
        ? t("compact.bridgeReady")
        : "Multi-stream";

  return (
    <div className="compact" dir={isArabic ? "rtl" : "ltr"} data-testid="compact">
      <CompactHead {...props} />

      <div className="compact-body">
        {props.usageError && <UsageReadNotice message={props.usageError} />}
        {notice && <OutageNotice notice={notice} onDismiss={props.onDismissOutage} />}

        <MainCard
          newest={newest}
          jitter={stats.jitter}
          quota={q}
          setupRequired={setupRequired}
          unlimited={unlimited}
          unread={!!props.quotaUnread}
          resetDay={props.resetDay ?? null}
          testing={props.manualTestRunning}
          onRunTest={runTest}
        />

        <section className="cv-tiles3">
          <CompactTile icon={<BarChart3 size={12} aria-hidden />} label={t("compact.todayUsage")} value={today} />
          <CompactTile
            icon={<Zap size={12} aria-hidden />}
            label={t("compact.peakSpeed")}
            value={speed.peak > 0 ? `${formatSpeed(speed.peak)} Mbps` : "—"}
          />
          <CompactTile
            icon={<Activity size={12} aria-hidden />}
            label={t("compact.ispLine")}
            value={<ForeignName text={isp} fallback="Local" />}
            title={revealControls(isp) || "Local"}
          />
        </section>

        <PingCard
          view={historyView(props.latency.length, props.latencyError)}
          error={props.latencyError}
          stats={stats}
          points={sparkPoints(stats.recent, stats.min, stats.max)}
          shield={shield}
          probes={probes}
        />

        <section className="cv-tiles4">
          <CompactTile
            icon={<BarChart3 size={12} aria-hidden />}
            label={t("compact.appUsage")}
            value={revealControls(usage?.top_processes?.[0]?.process_name) || today}
            onClick={() => openDashboard("usage")}
          />
          <CompactTile
            icon={<Download size={12} aria-hidden />}
            label={t("compact.turboDl")}
            value={turbo}
            onClick={() => openDashboard("downloads")}
          />
          <CompactTile
            icon={<Gauge size={12} aria-hidden />}
            label={t("compact.speedAndPing")}
            value={speedAndPingText(speed.peak, newest ? newest.ping_ms : null, speed.warned || speedUnread)}
            onClick={() => openDashboard("speed")}
          />
          <CompactTile
            icon={<PieChart size={12} aria-hidden />}
            label={t("compact.quotaAndUpdates")}
            value={
              setupRequired
                ? t("compact.setupRequired")
                : unlimited
                  ? "UNLIMITED ✓"
                  : `${props.quotaUnread ? "—" : q.leftGb.toFixed(1)} GB`
            }
            onClick={() => openDashboard("quota")}
          />
        </section>

        <HealthStrip speed={speed} unread={speedUnread} error={props.speedError} place={place} />

        {task && downloadActive(task) && <DownloadCard task={task} />}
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
