// The dashboard's first tab: quota, provider and speed, today's use, update
// protection, the built-in tools and outage detection. Everything shown is
// what the frame already holds; the buttons switch tabs, open a dialog or
// start the frame's speed test.
import {
  ArrowRight,
  ArrowDown,
  ArrowUp,
  Download,
  Gauge,
  Radar,
  Activity,
  ShieldCheck,
  SlidersHorizontal,
  TriangleAlert,
  Waves,
} from "lucide-react";
import type { ReactNode } from "react";
import { formatBytes, formatDateTime, formatSpeed, isolateDate, throttleBadge, useClock12h } from "../../format";
import { Panel } from "../../components";
import { useLang } from "../../i18n/useLang";
import { IspLogo } from "../../isp";
import type { Derived } from "../../shell/derived";
import { useShell, type ShellData } from "../../shell/ShellProvider";
import type { TabId } from "../../shell/tabs";
import { optimizerCard, quotaFigures, shieldState, wholeDays } from "./overviewModel";
import "./overview.css";

export interface OverviewViewProps {
  data: ShellData;
  derived: Derived;
  manualTestRunning: boolean;
  manualTestRanHere: boolean;
  onOpenTab: (tab: TabId) => void;
  onOpenQuotaSetup: () => void;
  onRunSpeedTest: () => void;
}

// A figure computed from gigabytes: short, never a float's tail.
const gb = (v: number) => String(Number(v.toFixed(2)));

function LinkButton({ children, onClick, testId }: { children: ReactNode; onClick: () => void; testId?: string }) {
  return (
    <button type="button" className="ov-link" onClick={onClick} data-testid={testId}>
      {children}
      <ArrowRight size={13} aria-hidden className="rtl-flip" />
    </button>
  );
}

function QuotaPanel(p: OverviewViewProps) {
  const { t } = useLang();
  const { derived, data } = p;
  const details = (
    <button type="button" className="button-ghost" onClick={() => p.onOpenTab("quota")}>
      {t("quota.techDetails", "Quota details")}
    </button>
  );
  if (derived.unlimited) {
    return (
      <Panel variant="hero" cut="lg" className="ov-quota" accent="emerald">
        <div className="ov-head">
          <h2>{t("overview.monthlyQuota")}</h2>
          <span className="ov-tag ov-tag-ok">● {t("settings.policyUncapped", "Uncapped")}</span>
        </div>
        <div className="ov-quota-big" data-testid="ov-quota-main">
          UNLIMITED
        </div>
        <p className="ov-muted">{t("overview.unmeteredDesc")}</p>
        <div className="ov-actions">{details}</div>
      </Panel>
    );
  }
  const setup = derived.quotaSetupRequired;
  if (setup) {
    return (
      <Panel variant="hero" cut="lg" className="ov-quota" accent="amber">
        <div className="ov-head">
          <h2>{t("overview.monthlyQuota")}</h2>
          <span className="ov-tag ov-tag-warn">{t("overview.setupRequired")}</span>
        </div>
        <h3 className="ov-quota-title" data-testid="ov-quota-main">
          {t("overview.quotaSetupRequiredTitle")}
        </h3>
        <p className="ov-muted">{t("overview.quotaSetupRequiredDesc")}</p>
        <div className="ov-actions">
          <button type="button" className="button-primary" onClick={p.onOpenQuotaSetup}>
            {t("overview.configurePlan")}
          </button>
        </div>
      </Panel>
    );
  }
  const f = quotaFigures(derived.usedGb, derived.totalGb, data.quota);
  return (
    <Panel variant="hero" cut="lg" className="ov-quota">
      <div className="ov-head">
        <h2>{t("overview.monthlyQuota")}</h2>
        <span className="ov-tag">{t("overview.normal")}</span>
      </div>
      <div className="ov-quota-big" data-testid="ov-quota-main">
        <bdi>{derived.remainingGb.toFixed(1)}</bdi> GB <span className="ov-quota-unit">{t("overview.remaining")}</span>
      </div>
      <div className="ov-muted" data-testid="ov-quota-used">
        {t("overview.usedOf", { used: derived.usedGb.toFixed(1), total: gb(derived.totalGb), pct: f.usedPct })}
        {" · "}
        {t("overview.daysLeft", { days: wholeDays(f.daysLeft) })}
      </div>
      <div className={`ov-bar${f.overPace ? " ov-bar-hot" : ""}`} role="presentation">
        <div style={{ width: `${f.usedPct}%` }} />
      </div>
      <div className="ov-quota-foot">
        <span className="ov-muted">
          {t("overview.dayProgress", { current: wholeDays(f.daysElapsed), total: wholeDays(f.cycleDays) })}
        </span>
        {f.overPace ? (
          <span className="ov-pace ov-pace-hot" data-testid="ov-pace">
            <TriangleAlert size={13} aria-hidden /> {t("overview.overPaceMonth")}
          </span>
        ) : (
          <span className="ov-pace" data-testid="ov-pace">
            {t("overview.onTrackMonth")}
          </span>
        )}
      </div>
      <div className="ov-actions">{details}</div>
    </Panel>
  );
}

function SpeedTile({
  icon,
  label,
  value,
  unit,
  caption,
}: {
  icon: ReactNode;
  label: string;
  value: string | null;
  unit: string;
  caption: string;
}) {
  const { t } = useLang();
  return (
    <div className="ov-tile">
      <div className="ov-tile-label">
        {icon}
        {label}
      </div>
      <div className="ov-tile-value">
        {value ?? "—"}
        {value !== null && <span className="ov-tile-unit">{unit}</span>}
      </div>
      <div className="ov-tile-caption">{value !== null ? caption : t("overview.runTestToMeasure")}</div>
    </div>
  );
}

function ProviderPanel(p: OverviewViewProps) {
  const { t } = useLang();
  const twelve = useClock12h();
  const { derived, data } = p;
  const withLatency = derived.hasSpeedResult || derived.newestSample !== null;
  const status = derived.lastTestFailed
    ? throttleBadge("test_failed").label
    : derived.hasSpeedResult
      ? p.manualTestRanHere
        ? t("overview.completedJustNow")
        : t("overview.testedOn", { date: isolateDate(formatDateTime(derived.newestSpeedRow?.recorded_at, twelve)) })
      : t("overview.runTestToMeasure");
  const vpn = data.lastManualResult?.vpn_warning;
  return (
    <Panel className="ov-provider">
      <div className="ov-provider-head">
        <IspLogo name={derived.detectedIspName} size="lg" />
        <div className="ov-provider-name">
          <div className="ov-strong" data-testid="ov-isp" title={derived.detectedIspName}>
            <bdi>{derived.detectedIspName}</bdi>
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
        />
        <SpeedTile
          icon={<ArrowUp size={13} aria-hidden />}
          label={t("common.upload")}
          value={derived.hasSpeedResult ? formatSpeed(derived.uploadMbps) : null}
          unit={t("common.mbps")}
          caption={t("overview.uplinkBandwidth")}
        />
        <SpeedTile
          icon={<Activity size={13} aria-hidden />}
          label={t("common.ping")}
          value={withLatency ? String(derived.pingMs) : null}
          unit={t("common.ms")}
          caption={t("overview.roundTripLatency")}
        />
        <SpeedTile
          icon={<Waves size={13} aria-hidden />}
          label={t("common.jitter")}
          value={withLatency ? String(derived.jitterMs) : null}
          unit={t("common.ms")}
          caption={t("overview.latencyStability")}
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

function TodayPanel(p: OverviewViewProps) {
  const { t } = useLang();
  const usage = p.data.usage;
  const top = usage?.top_processes?.[0];
  return (
    <Panel className="ov-small-panel">
      <div className="ov-head">
        <h3>{t("overview.todaysUsage")}</h3>
        <LinkButton onClick={() => p.onOpenTab("usage")}>{t("overview.viewAllApps")}</LinkButton>
      </div>
      <div className="ov-figure" data-testid="ov-today">
        <bdi>{formatBytes(usage?.today_bytes ?? 0)}</bdi>
      </div>
      <div className="ov-muted ov-small" data-testid="ov-top">
        {top ? (
          <>
            {t("overview.topConsumer")}:{" "}
            <b className="ov-strong">
              <bdi>{top.process_name}</bdi>
            </b>{" "}
            <bdi>({formatBytes(top.total_bytes)})</bdi>
          </>
        ) : (
          t("overview.watchingUsage")
        )}
      </div>
    </Panel>
  );
}

function UpdatesPanel(p: OverviewViewProps) {
  const { t } = useLang();
  const unlimited = p.derived.unlimited;
  return (
    <Panel className="ov-small-panel">
      <div className="ov-head">
        <h3>{t("overview.windowsUpdateProtection")}</h3>
        <LinkButton onClick={() => p.onOpenTab("quota")}>{t("overview.viewSchedule")}</LinkButton>
      </div>
      {unlimited ? (
        <>
          <div className="ov-figure ov-figure-text">{t("overview.normalUpdates")}</div>
          <div className="ov-muted ov-small">{t("overview.normalUpdatesDesc")}</div>
        </>
      ) : (
        <>
          <div className="ov-figure ov-figure-text" data-testid="ov-paused">
            {/* The date stays one left-to-right run inside Arabic text. */}
            {t("overview.pausedUntil", { date: isolateDate(p.data.quota?.next_reset || "reset") })}
          </div>
          <div className="ov-muted ov-small">{t("overview.pausesBigUpdates")}</div>
        </>
      )}
    </Panel>
  );
}

interface FeatureProps {
  icon: ReactNode;
  name: string;
  tag: string;
  tagTone: "ok" | "warn" | "off" | "info";
  title: string;
  text: string;
  foot: string;
  button: string;
  onOpen: () => void;
  testId: string;
}

function Feature(f: FeatureProps) {
  return (
    <Panel className="ov-feature" variant="elevated" cut="sm">
      <div className="ov-feature-top" data-testid={f.testId}>
        <span className="ov-feature-icon">{f.icon}</span>
        <span className="ov-feature-name">{f.name}</span>
        <span className={`ov-tag ov-tag-${f.tagTone}`}>{f.tag}</span>
      </div>
      <div className="ov-feature-title">
        <bdi>{f.title}</bdi>
      </div>
      <p className="ov-muted ov-small ov-feature-text">
        <bdi>{f.text}</bdi>
      </p>
      <div className="ov-feature-foot">
        <span className="ov-small ov-feature-note">
          <bdi>{f.foot}</bdi>
        </span>
        <LinkButton onClick={f.onOpen}>{f.button}</LinkButton>
      </div>
    </Panel>
  );
}

function Features(p: OverviewViewProps) {
  const { shieldStatus, audit, currentDownload, downloaderStats } = p.data;
  const shield = shieldState(shieldStatus);
  const opt = optimizerCard(audit?.active_preset);
  const downloading = currentDownload?.status === "downloading" ? currentDownload : null;
  const completed = downloaderStats?.completed_count ?? 0;
  return (
    <section className="ov-features">
      <div className="ov-features-head">
        <h3>Included Features &amp; Tools</h3>
        <span className="ov-muted ov-small">Built into Brolt</span>
      </div>
      <div className="ov-feature-grid">
        <Feature
          testId="ov-shield"
          icon={<ShieldCheck size={16} aria-hidden />}
          name="Game & Discord Shield"
          tag={shield === "running" ? "ACTIVE" : shield === "installed" ? "STANDBY" : "OFF"}
          tagTone={shield === "running" ? "ok" : shield === "installed" ? "warn" : "off"}
          title={
            shield === "running"
              ? "Discord & Roblox Unblocked"
              : shield === "installed"
                ? "Shield ready · 1-click turn on"
                : "Shield addon not installed"
          }
          text={
            shield === "running"
              ? "Voice chat and online games are working with normal fast ping"
              : "Unblocks Discord, Roblox & websites without a slow VPN"
          }
          foot={shield === "running" ? "Zero lag" : "Fast & Private"}
          button="Open Shield"
          onOpen={() => p.onOpenTab("shield")}
        />
        <Feature
          testId="ov-optimizer"
          icon={<SlidersHorizontal size={16} aria-hidden />}
          name="Connection Optimizer"
          tag={opt.tag}
          tagTone={audit?.active_preset ? "ok" : "info"}
          title={opt.title}
          text={opt.text}
          foot={opt.foot}
          button="Tune Connection"
          onOpen={() => p.onOpenTab("optimizer")}
        />
        <Feature
          testId="ov-downloads"
          icon={<Download size={16} aria-hidden />}
          name="Download Accelerator"
          tag={downloading ? "DOWNLOADING" : "READY"}
          tagTone={downloading ? "ok" : "info"}
          title={downloading ? downloading.filename : "Fast Multi-Stream Download Boost"}
          text={
            downloading
              ? `${downloading.percent.toFixed(0)}% · ${formatBytes(downloading.downloaded_bytes)} of ${formatBytes(downloading.total_bytes)}`
              : "Speeds up web downloads automatically via your browser extension"
          }
          foot={completed > 0 ? `${completed} completed` : "Auto-accelerate"}
          button="View Downloads"
          onOpen={() => p.onOpenTab("downloads")}
        />
      </div>
    </section>
  );
}

function OutagePanel(p: OverviewViewProps) {
  const { t } = useLang();
  const running = p.data.service?.is_running === true;
  return (
    <Panel className="ov-outage" variant="subtle">
      <span className="ov-feature-icon">
        <Radar size={16} aria-hidden />
      </span>
      <div className="ov-outage-text">
        <div className="ov-head">
          <h3>{t("overview.outageAutoDetection")}</h3>
          <span className={`ov-tag ${running ? "ov-tag-ok" : "ov-tag-off"}`} data-testid="ov-outage-tag">
            {running ? t("common.active") : t("overview.standby")}
          </span>
        </div>
        <p className="ov-muted ov-small">{t("overview.outageDesc")}</p>
      </div>
    </Panel>
  );
}

export function OverviewView(p: OverviewViewProps) {
  const { isArabic } = useLang();
  return (
    <div className="overview" data-testid="tab-overview" dir={isArabic ? "rtl" : "ltr"}>
      <QuotaPanel {...p} />
      <ProviderPanel {...p} />
      <div className="ov-pair">
        <TodayPanel {...p} />
        <UpdatesPanel {...p} />
      </div>
      <Features {...p} />
      <OutagePanel {...p} />
    </div>
  );
}

export function OverviewTab() {
  const shell = useShell();
  return (
    <OverviewView
      data={shell.data}
      derived={shell.derived}
      manualTestRunning={shell.manualTestRunning}
      manualTestRanHere={shell.manualTestRanHere}
      onOpenTab={shell.setActiveTab}
      onOpenQuotaSetup={() => shell.openDialog("quotaSetup")}
      onRunSpeedTest={() => void shell.runSpeedTest()}
    />
  );
}
