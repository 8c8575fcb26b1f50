// The speed tab: the manual speed test and its result, the plan-speed
// realization against a chosen tier, the speed report and the test history.
import { Activity, AlertTriangle, ArrowDown, ArrowUp, Download, Gauge, Play, ShieldAlert, Wifi, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { generateMySpeedReport, triggerManualSpeedTest } from "../../bridge/network";
import type { BenchmarkResult, ConnectionMeta } from "../../bridge/records";
import { getConnectionMeta } from "../../bridge/settings";
import { formatDateTime, formatSpeed, isolateDate, throttleBadge, useClock12h } from "../../format";
import { Panel } from "../../components";
import { useLang } from "../../i18n/useLang";
import type { SpeedTabProps } from "../../shell/viewProps";
import {
  PHASE_LABEL_KEYS,
  PHASE_TIMES,
  PLAN_TIERS,
  TIER_KEY,
  WIFI_DISMISSED_KEY,
  errorText,
  newestAutoRow,
  parseStoredTier,
  realizationColor,
  realizationPercent,
  reportErrorText,
  sourceLabel,
  topFigures,
  type Phase,
} from "./speedView";
import "../measure.css";
import "./speed.css";

function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStorage(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // The choice still holds while the tab is open.
  }
}

function Badge({ status }: { status: string }) {
  const b = throttleBadge(status);
  return (
    <span className={`measure-badge measure-badge-${b.color}`} dir="auto">
      {b.label}
    </span>
  );
}

export function SpeedTab({ latency, speed, onRefresh }: SpeedTabProps) {
  const { t } = useLang();
  useClock12h();
  const [running, setRunning] = useState(false);
  const [phase, setPhase] = useState<Phase>("idle");
  const [result, setResult] = useState<BenchmarkResult | null>(null);
  const [testError, setTestError] = useState<string | null>(null);
  const [tier, setTier] = useState<number | null>(() => parseStoredTier(readStorage(TIER_KEY)));
  const [reportBusy, setReportBusy] = useState(false);
  const [reportMessage, setReportMessage] = useState<{ text: string; kind: "success" | "error" } | null>(null);
  const [panelOpen, setPanelOpen] = useState(false);
  const [wifiDismissed, setWifiDismissed] = useState(() => readStorage(WIFI_DISMISSED_KEY) === "true");
  const [tierAlert, setTierAlert] = useState(false);
  const tierRef = useRef<HTMLSelectElement>(null);
  const timers = useRef<number[]>([]);
  const alertTimer = useRef<number | undefined>(undefined);

  useEffect(
    () => () => {
      timers.current.forEach((id) => window.clearTimeout(id));
      window.clearTimeout(alertTimer.current);
    },
    [],
  );

  const runTest = async () => {
    setRunning(true);
    setTestError(null);
    setResult(null);
    setPhase("ping");
    timers.current = PHASE_TIMES.map(({ phase: next, afterMs }) => window.setTimeout(() => setPhase(next), afterMs));
    try {
      const r = await triggerManualSpeedTest();
      setResult(r);
      onRefresh();
    } catch (e) {
      setTestError(errorText(e));
    } finally {
      timers.current.forEach((id) => window.clearTimeout(id));
      timers.current = [];
      setRunning(false);
      setPhase("idle");
    }
  };

  const chooseTier = (value: string) => {
    const n = parseStoredTier(value);
    if (n === null) return;
    setTier(n);
    writeStorage(TIER_KEY, String(n));
  };

  const downloadReport = async () => {
    setReportMessage(null);
    if (!tier) {
      setReportMessage({
        text: "Please select your plan tier above before downloading your speed report.",
        kind: "error",
      });
      tierRef.current?.focus();
      setTierAlert(true);
      window.clearTimeout(alertTimer.current);
      alertTimer.current = window.setTimeout(() => setTierAlert(false), 2_500);
      return;
    }
    setReportBusy(true);
    let meta: ConnectionMeta | null;
    try {
      meta = await getConnectionMeta();
    } catch {
      meta = null;
    }
    try {
      const summary = await generateMySpeedReport({
        selectedTierMbps: tier,
        planName: `${tier} Mbps Tier`,
        isp: meta?.isp ?? null,
        district: meta?.district ?? null,
        city: meta?.city ?? null,
      });
      setReportMessage({
        text: `Report saved to Downloads and opened in browser (${summary?.sample_count ?? 0} auto tests).`,
        kind: "success",
      });
    } catch (e) {
      setReportMessage({ text: reportErrorText(e), kind: "error" });
    } finally {
      setReportBusy(false);
    }
  };

  const dismissWifi = () => {
    setWifiDismissed(true);
    writeStorage(WIFI_DISMISSED_KEY, "true");
  };

  const newest = speed[0] ?? null;
  const sample = latency.length > 0 ? latency[latency.length - 1] : null;
  const figures = topFigures(result, newest, sample);
  const auto = newestAutoRow(speed);
  const autoDownload = auto && Number.isFinite(auto.download_mbps) ? auto.download_mbps : null;
  const percent = realizationPercent(autoDownload, tier);
  const color = realizationColor(percent);
  const buttonText = running && phase !== "idle" ? t(PHASE_LABEL_KEYS[phase]) : t("speed.runTest");

  return (
    <div className="measure-tab speed-tab" data-testid="tab-speed">
      <header className="measure-head">
        <div>
          <h1>{t("speed.title")}</h1>
          <p className="measure-subtitle">{t("speed.subtitle")}</p>
        </div>
        <button
          type="button"
          className="button-primary speed-run"
          data-testid="run-speed-test-btn"
          disabled={running}
          onClick={() => void runTest()}
        >
          {running ? <Activity size={16} className="spin" aria-hidden /> : <Play size={16} aria-hidden />}
          <span>{buttonText}</span>
        </button>
      </header>

      {testError !== null && (
        <div className="measure-notice measure-notice-rose" role="alert" dir="auto" data-testid="speed-test-error">
          <AlertTriangle size={16} aria-hidden />
          <span>Test error: {testError}</span>
        </div>
      )}
      {result?.vpn_warning && (
        <div className="measure-notice measure-notice-amber" data-testid="speed-vpn-warning">
          <ShieldAlert size={16} aria-hidden />
          <span>{result.vpn_warning}</span>
        </div>
      )}
      {figures.rateLimited && (
        <div className="measure-notice measure-notice-orange" data-testid="speed-rate-limited">
          <AlertTriangle size={16} aria-hidden />
          <span>
            Cloudflare rate limit reached (HTTP 429). The test was throttled by the remote server — wait a moment before
            re-testing.
          </span>
        </div>
      )}

      <div className="measure-tiles">
        <Panel className="measure-tile" accent="emerald" cut="sm">
          <div className="measure-tile-label">
            <ArrowDown size={14} aria-hidden /> {t("common.download")}
          </div>
          <div className="measure-tile-value" data-testid="speed-download">
            {figures.rateLimited ? "0.00" : formatSpeed(figures.download)}
            <small>{figures.rateLimited ? "Mbps (429)" : t("common.mbps")}</small>
          </div>
        </Panel>
        <Panel className="measure-tile" accent="cyan" cut="sm">
          <div className="measure-tile-label">
            <ArrowUp size={14} aria-hidden /> {t("common.upload")}
          </div>
          <div className="measure-tile-value" data-testid="speed-upload">
            {formatSpeed(figures.upload)}
            <small>{t("common.mbps")}</small>
          </div>
        </Panel>
        <Panel className="measure-tile" accent="purple" cut="sm">
          <div className="measure-tile-label">
            <Gauge size={14} aria-hidden /> {t("common.ping")}
          </div>
          <div className="measure-tile-value" data-testid="speed-ping">
            {Math.round(figures.ping)}
            <small>{t("common.ms")}</small>
          </div>
        </Panel>
        <Panel className="measure-tile" accent="amber" cut="sm">
          <div className="measure-tile-label">
            <Activity size={14} aria-hidden /> {t("common.jitter")}
          </div>
          <div className="measure-tile-value" data-testid="speed-jitter">
            {Math.round(figures.jitter)}
            <small>{t("common.ms")}</small>
          </div>
        </Panel>
      </div>

      {figures.status !== null && (
        <div className="speed-status-line">
          <span>
            {t("speed.status")}{" "}
            <span data-testid="speed-status">
              <Badge status={figures.status} />
            </span>
          </span>
          <span className="speed-last-tested" data-testid="speed-last-tested">
            {t("speed.lastTested", {
              date: result ? t("overview.completedJustNow") : isolateDate(formatDateTime(newest?.recorded_at)),
            })}
          </span>
        </div>
      )}

      {result?.wifi_bottleneck_detected && !wifiDismissed && (
        <Panel className="speed-wifi" accent="amber" cut="sm">
          <div className="speed-wifi-body" data-testid="speed-wifi-notice">
            <Wifi size={18} aria-hidden />
            <div>
              <strong>{t("speed.wifiBottleneckTitle")}</strong>
              <p>{t("speed.wifiBottleneckMessage")}</p>
            </div>
            <button type="button" className="button-ghost" onClick={dismissWifi} data-testid="speed-wifi-dismiss">
              <X size={14} aria-hidden /> {t("speed.dismiss")}
            </button>
          </div>
        </Panel>
      )}

      <Panel className="measure-card speed-plan" cut="md">
        <div className="speed-plan-head">
          <div>
            <h2>{t("speed.planEfficiencyTitle")}</h2>
            <span className="speed-optional">{t("speed.optional")}</span>
          </div>
          <button
            type="button"
            className="button-ghost"
            onClick={() => setPanelOpen((o) => !o)}
            aria-expanded={panelOpen}
            data-testid="speed-plan-toggle"
          >
            {panelOpen ? t("speed.hide") : t("speed.calculateEfficiency")}
          </button>
        </div>
        <div className="speed-plan-controls">
          <select
            ref={tierRef}
            className={tierAlert ? "speed-tier speed-tier-alert" : "speed-tier"}
            value={tier === null ? "" : String(tier)}
            onChange={(e) => chooseTier(e.target.value)}
            data-testid="speed-tier"
          >
            <option value="" disabled dir="auto">
              Select plan tier...
            </option>
            {PLAN_TIERS.map((p) => (
              <option key={p.value} value={String(p.value)} dir="ltr">
                {p.label}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="button-primary"
            data-testid="download-speed-report-btn"
            disabled={reportBusy}
            onClick={() => void downloadReport()}
          >
            <Download size={16} aria-hidden />
            <span>{reportBusy ? t("speed.generatingReport") : t("speed.downloadReport")}</span>
          </button>
        </div>
        {reportMessage && (
          <div
            className={`speed-report-message speed-report-${reportMessage.kind}`}
            role={reportMessage.kind === "error" ? "alert" : "status"}
            dir="auto"
            data-testid="speed-report-message"
          >
            {reportMessage.text}
          </div>
        )}
        {panelOpen && (
          <div className="speed-realization" data-testid="speed-realization">
            {tier !== null && auto && autoDownload !== null ? (
              <>
                <p>
                  Measuring {autoDownload.toFixed(1)} Mbps —{" "}
                  <strong className={`measure-text-${color}`} data-testid="speed-realization-pct">
                    {percent}%
                  </strong>{" "}
                  of your selected {tier} Mbps plan
                </p>
                <div className="speed-realization-pair" dir="ltr">
                  {autoDownload.toFixed(1)} / {tier} Mbps
                </div>
                <div className="speed-bar">
                  <div
                    className={`speed-bar-fill speed-fill-${color}`}
                    style={{ width: `${Math.min(percent, 100)}%` }}
                    data-testid="speed-realization-bar"
                  />
                </div>
                <p className="speed-note">
                  based on your last automatic background test ({formatDateTime(auto.recorded_at)})
                </p>
              </>
            ) : tier !== null ? (
              <>
                <p>No automatic background test recorded yet — runs automatically when idle.</p>
                <p className="speed-note">
                  Speed realization will measure delivery efficiency during your next background test.
                </p>
              </>
            ) : auto && autoDownload !== null ? (
              <p>
                Latest background test: {formatSpeed(autoDownload)} Mbps — select your plan tier above to calculate
                delivery realization.
              </p>
            ) : (
              <p>
                Select your plan tier above. Delivery realization will calculate against your next automatic background
                test.
              </p>
            )}
            <p className="speed-note speed-disclaimer">
              Based on your saved plan selection, not a confirmed subscription — full verification requires the upcoming
              Smart Quota feature.
            </p>
          </div>
        )}
      </Panel>

      <Panel className="measure-card speed-history" cut="md">
        <h2>{t("speed.testHistory")}</h2>
        <p className="measure-subtitle">{t("speed.testHistoryDesc")}</p>
        <div className="speed-table-wrap">
          <table className="speed-table" data-testid="speed-history">
            <thead>
              <tr>
                <th>{t("speed.colTime")}</th>
                <th>{t("speed.colSource")}</th>
                <th>{t("speed.colDownload")}</th>
                <th>{t("speed.colUpload")}</th>
                <th>{t("speed.colPing")}</th>
                <th>{t("speed.colStatus")}</th>
              </tr>
            </thead>
            <tbody>
              {speed.length === 0 ? (
                <tr>
                  <td colSpan={6} className="speed-empty">
                    {t("speed.emptyHistory")}
                  </td>
                </tr>
              ) : (
                speed.slice(0, 10).map((row, i) => {
                  const src = sourceLabel(row.source);
                  return (
                    <tr key={`${row.id}-${i}`} data-testid="speed-history-row">
                      <td>
                        <bdi className="ltr-run">{formatDateTime(row.recorded_at)}</bdi>
                      </td>
                      <td>
                        <span className={`measure-badge measure-badge-${src.color}`} dir="auto">
                          {src.label}
                        </span>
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
                        <Badge status={row.throttle_status} />
                      </td>
                    </tr>
                  );
                })
              )}
            </tbody>
          </table>
        </div>
      </Panel>
    </div>
  );
}
