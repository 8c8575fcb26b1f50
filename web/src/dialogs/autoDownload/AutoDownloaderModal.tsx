// The dialog about the browser extension that hands large downloads to the
// program: whether the extension and the loopback listener are alive, a check
// of the listener, the totals, and the three set-up steps.
import { Activity, CheckCircle2, Loader2, RefreshCw, Share2, XCircle } from "lucide-react";
import { CloseButton, IconButton, ModalFrame, Tile } from "../../components";
import { bridgeState, extensionAlive, heartbeatAge, listenerPort, type BridgeState } from "../../downloads/downloads";
import "../../downloads/text.css";
import { formatBytes } from "../../format";
import { useLang } from "../../i18n/useLang";
import type { AutoDownloaderModalProps } from "../../shell/viewProps";
import "./autoDownload.css";
import { SetupSteps } from "./SetupSteps";
import { useListenerCheck, useNow } from "./useListenerCheck";

const STATE_TEXT = {
  active: ["autoDlModal.statusActive", "autoDlModal.statusActiveDesc", "dl-state-active"],
  listening: ["autoDlModal.statusListening", "autoDlModal.statusListeningDesc", "dl-state-listening"],
  offline: ["autoDlModal.statusOffline", "autoDlModal.statusOfflineDesc", "dl-state-offline"],
} as const;

export function AutoDownloaderModal({ open, onClose, downloaderStats, onReread }: AutoDownloaderModalProps) {
  const { t } = useLang();
  const { checking, result, check } = useListenerCheck(onReread);
  const now = useNow(open);

  if (!open) return null;
  const stats = downloaderStats;
  const port = listenerPort(stats);
  const alive = extensionAlive(stats, now);

  return (
    <ModalFrame onClose={onClose} className="dl-modal" testId="auto-download-modal">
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
          <IconButton
            label={t("autoDlModal.checkHealthTip")}
            disabled={checking}
            onClick={() => void check(port)}
            testId="check-listener"
          >
            <RefreshCw size={16} className={checking ? "spin" : undefined} />
          </IconButton>
          <CloseButton onClick={onClose} />
        </div>
      </header>
      <div className="modal-body">
        <StateBox
          state={bridgeState(stats, now)}
          port={port}
          heartbeat={heartbeatAge(stats?.last_extension_ping, now)}
        />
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
          <Metric title={t("autoDlModal.metricAccelerated")} value={formatBytes(stats?.total_bytes_downloaded ?? 0)} />
          <Metric title={t("autoDlModal.metricHandoffs")} value={String(stats?.completed_count ?? 0)} />
          <Metric title={t("autoDlModal.metricHandoffEndpoint")} value={`127.0.0.1:${port}/handoff`} />
        </div>
        <SetupSteps />
      </div>
      <footer className="dl-modal-foot">
        <span className="dl-muted">{alive ? t("autoDlModal.footerActive") : t("autoDlModal.footerWaiting")}</span>
        <button type="button" className="button-ghost" onClick={onClose}>
          {t("common.close")}
        </button>
      </footer>
    </ModalFrame>
  );
}

// Whether the extension calls, the listener listens, or neither.
function StateBox({ state, port, heartbeat }: { state: BridgeState; port: number; heartbeat: string }) {
  const { t } = useLang();
  const [titleKey, descKey, stateClass] = STATE_TEXT[state];
  return (
    <div className={`dl-state ${stateClass}`} data-testid="bridge-state" data-state={state}>
      <Activity size={18} aria-hidden />
      <div>
        <b>{t(titleKey)}</b>
        <p>{t(descKey, { port })}</p>
      </div>
      <div className="dl-state-meta">
        <bdi>Port {port}</bdi>
        <span>
          {t("autoDlModal.lastHeartbeat")} <bdi data-testid="heartbeat">{heartbeat}</bdi>
        </span>
      </div>
    </div>
  );
}

function Metric({ title, value }: { title: string; value: string }) {
  return (
    <Tile className="dl-metric" label={title}>
      <span dir="ltr">{value}</span>
    </Tile>
  );
}
