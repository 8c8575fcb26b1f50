// The dialog about the browser extension that hands large downloads to the
// program: whether the extension and the loopback listener are alive, a check
// of the listener, the totals, and the three set-up steps.
import { Activity, CheckCircle2, Download, Loader2, Plug, RefreshCw, Share2, XCircle } from "lucide-react";
import { useEffect, useState } from "react";
import { openUrl } from "../../bridge";
import { getDownloaderState, getDownloaderStats } from "../../bridge/downloads";
import { pageSettings } from "../../backend/settings";
import { formatBytes } from "../../format";
import { useLang } from "../../i18n/useLang";
import { CloseButton } from "../../components";
import type { AutoDownloaderModalProps } from "../../shell/viewProps";
import {
  bridgeState,
  extensionAlive,
  healthResult,
  heartbeatAge,
  listenerPort,
  type HealthResult,
} from "../../tabs/downloads/downloads";
import "../../tabs/downloads/downloads.css";

const nowSecs = () => Math.floor(Date.now() / 1000);

export function openExtensionStore() {
  const url = pageSettings().extensionStoreUrl;
  const fallback = () => window.open(url, "_blank", "noopener,noreferrer");
  openUrl(url).catch(fallback);
}

// The program's view of its listener and of the running download.
async function checkListener(port: number): Promise<HealthResult> {
  try {
    const [stats, task] = await Promise.all([getDownloaderStats(), getDownloaderState()]);
    return healthResult(stats?.listener_port || port, stats, task);
  } catch (e) {
    return healthResult(port, null, null, e);
  }
}

export function AutoDownloaderModal({ open, onClose, downloaderStats, onReread }: AutoDownloaderModalProps) {
  const { t, isArabic } = useLang();
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<HealthResult | null>(null);
  const [now, setNow] = useState(nowSecs);

  // The heartbeat's age moves on while the dialog is open.
  useEffect(() => {
    if (!open) return;
    setNow(nowSecs());
    const timer = setInterval(() => setNow(nowSecs()), 1000);
    return () => clearInterval(timer);
  }, [open]);

  if (!open) return null;
  const stats = downloaderStats;
  const port = listenerPort(stats);
  const state = bridgeState(stats, now);
  const alive = extensionAlive(stats, now);

  const check = async () => {
    setResult(null);
    setChecking(true);
    const r = await checkListener(port);
    setResult(r);
    setChecking(false);
    if (r.ok) onReread?.();
  };

  const STATE_TEXT = {
    active: ["autoDlModal.statusActive", "autoDlModal.statusActiveDesc", "dl-state-active"],
    listening: ["autoDlModal.statusListening", "autoDlModal.statusListeningDesc", "dl-state-listening"],
    offline: ["autoDlModal.statusOffline", "autoDlModal.statusOfflineDesc", "dl-state-offline"],
  } as const;
  const [titleKey, descKey, stateClass] = STATE_TEXT[state];

  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div
        className="modal dl-modal"
        role="dialog"
        aria-modal="true"
        dir={isArabic ? "rtl" : "ltr"}
        data-testid="auto-download-modal"
        onClick={(e) => e.stopPropagation()}
      >
        <header className="modal-head">
          <div>
            <h2>
              <Share2 size={18} aria-hidden /> {t("autoDlModal.title")}{" "}
              <span className="pill pill-beta" dir="ltr">
                v{port}
              </span>
            </h2>
            <p className="dl-muted">{t("autoDlModal.subtitle")}</p>
          </div>
          <div className="dl-modal-head-buttons">
            <button
              type="button"
              className="icon-button"
              title={t("autoDlModal.checkHealthTip")}
              aria-label={t("autoDlModal.checkHealthTip")}
              disabled={checking}
              onClick={() => void check()}
              data-testid="check-listener"
            >
              <RefreshCw size={16} className={checking ? "spin" : undefined} />
            </button>
            <CloseButton onClick={onClose} />
          </div>
        </header>
        <div className="modal-body">
          <div className={`dl-state ${stateClass}`} data-testid="bridge-state" data-state={state}>
            <Activity size={18} aria-hidden />
            <div>
              <b>{t(titleKey)}</b>
              <p>{t(descKey)}</p>
            </div>
            <div className="dl-state-meta">
              <bdi>Port {port}</bdi>
              <span>
                {t("autoDlModal.lastHeartbeat")}{" "}
                <bdi data-testid="heartbeat">{heartbeatAge(stats?.last_extension_ping, now)}</bdi>
              </span>
            </div>
          </div>
          {checking && (
            <p className="dl-muted">
              <Loader2 size={14} className="spin" aria-hidden />
            </p>
          )}
          {result && (
            <p className={result.ok ? "dl-health dl-good" : "dl-health dl-error"} data-testid="health-result" dir="ltr">
              {result.ok ? <CheckCircle2 size={14} aria-hidden /> : <XCircle size={14} aria-hidden />} {result.message}
            </p>
          )}
          <div className="dl-metrics">
            <Metric
              title={t("autoDlModal.metricAccelerated")}
              value={formatBytes(stats?.total_bytes_downloaded ?? 0)}
            />
            <Metric title={t("autoDlModal.metricHandoffs")} value={String(stats?.completed_count ?? 0)} />
            <Metric title={t("autoDlModal.metricHandoffEndpoint")} value={`127.0.0.1:${port}/handoff`} />
          </div>
          <h3 className="dl-steps-title">{t("autoDlModal.stepsTitle")}</h3>
          <ol className="dl-steps">
            <li>
              <span className="dl-step-icon">
                <Plug size={16} aria-hidden />
              </span>
              <div>
                <b>{t("autoDlModal.step1Title")}</b>
                <p>
                  {t("autoDlModal.step1Prefix")}{" "}
                  <button
                    type="button"
                    className="dl-link"
                    title={t("autoDlModal.openStoreTip")}
                    onClick={openExtensionStore}
                  >
                    {t("autoDlModal.extensionWord")}
                  </button>{" "}
                  {t("autoDlModal.step1Suffix")}
                </p>
                <button type="button" className="button-primary" onClick={openExtensionStore} data-testid="open-store">
                  {t("autoDlModal.openStoreBtn")}
                </button>
              </div>
            </li>
            <li>
              <span className="dl-step-icon">
                <Activity size={16} aria-hidden />
              </span>
              <div>
                <b>{t("autoDlModal.step2Title")}</b>
                <p>{t("autoDlModal.step2Desc")}</p>
                <p className="dl-chips">
                  <span className="pill pill-ok" dir="ltr">
                    Auto-Handoff: Ready for large downloads
                  </span>
                  <span className="pill" dir="ltr">
                    Zero Setup Required
                  </span>
                </p>
              </div>
            </li>
            <li>
              <span className="dl-step-icon">
                <Download size={16} aria-hidden />
              </span>
              <div>
                <b>{t("autoDlModal.step3Title")}</b>
                <p>{t("autoDlModal.step3Desc")}</p>
                <p className="dl-chips">
                  <span className="pill" dir="ltr">
                    Interception Threshold
                  </span>
                  <span className="pill pill-update" dir="ltr">
                    ≥ 50 MB Auto-Route
                  </span>
                </p>
              </div>
            </li>
          </ol>
        </div>
        <footer className="dl-modal-foot">
          <span className="dl-muted">{alive ? t("autoDlModal.footerActive") : t("autoDlModal.footerWaiting")}</span>
          <button type="button" className="button-ghost" onClick={onClose}>
            {t("common.close")}
          </button>
        </footer>
      </div>
    </div>
  );
}

function Metric({ title, value }: { title: string; value: string }) {
  return (
    <div className="dl-metric">
      <div className="dl-muted">{title}</div>
      <div className="dl-metric-value" dir="ltr">
        {value}
      </div>
    </div>
  );
}
