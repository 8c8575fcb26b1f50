// The notice shown while the background service does not answer.
import { CircleOff, RefreshCw } from "lucide-react";
import { Panel } from "../../components";
import { useLang } from "../../i18n/useLang";

export function UsageOffline({ refreshing, onRetry }: { refreshing: boolean; onRetry: () => void }) {
  const { t } = useLang();
  return (
    <Panel className="us-offline" accent="rose" cut="sm" variant="subtle">
      <CircleOff size={18} aria-hidden className="us-offline-icon" />
      <div className="us-offline-text flex-fill" data-testid="us-offline">
        <div className="us-head-line">
          <strong>{t("usage.serviceOfflineTitle")}</strong>
          <span className="pill pill-off">{t("common.offline")}</span>
        </div>
        <p>{t("usage.serviceOfflineDesc")}</p>
      </div>
      <button
        type="button"
        className="button-ghost"
        title={t("compact.refreshTitle")}
        disabled={refreshing}
        onClick={onRetry}
      >
        <RefreshCw size={14} aria-hidden className={refreshing ? "spin" : undefined} />
        {t("common.retry")}
      </button>
    </Panel>
  );
}
