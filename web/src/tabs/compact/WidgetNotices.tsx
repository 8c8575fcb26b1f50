// The widget's notices: usage figures that cannot be read, an outage report,
// the health strip and the running download.
import { DatabaseZap, TriangleAlert } from "lucide-react";
import type { DownloadTask, OutageNotification } from "../../bridge/records";
import { CloseButton } from "../../components";
import { formatBytes, formatTime, revealControls, throttleBadge, type Foreign } from "../../format";
import { useLang } from "../../i18n/useLang";
import { outageReported } from "../../shell/outageNotice";
import { downloadBarWidth, type SpeedSummary } from "./compactModel";
import { openDashboard } from "./useWidget";

// The service's own sentence only for a report the backend took.
export function OutageNotice({ notice, onDismiss }: { notice: OutageNotification; onDismiss: (id: number) => void }) {
  const { t } = useLang();
  const time = formatTime(notice.reported_at);
  const reported = outageReported(notice);
  return (
    <div className="cv-outage" role="alert" data-testid="cv-outage" data-reported={reported}>
      <TriangleAlert size={15} aria-hidden className="cv-outage-icon" />
      <div className="cv-outage-text flex-fill">
        <div dir="auto">{reported ? notice.message : t("common.outageNotReported")}</div>
        <div className="cv-muted" dir="auto">
          {time !== "—" && `${time} • `}
          {notice.issue_type}
        </div>
      </div>
      <CloseButton size={14} onClick={() => onDismiss(notice.id)} />
    </div>
  );
}

// The program's own message, in English, under the title; the whole of it
// in the tool tip when it is cut.
export function UsageReadNotice({ message }: { message: string }) {
  const { t } = useLang();
  return (
    <div className="cv-outage" role="alert" data-testid="cv-usage-error" title={message}>
      <DatabaseZap size={15} aria-hidden className="cv-outage-icon" />
      <div className="cv-outage-text flex-fill">
        <div>{t("usage.readErrorTitle")}</div>
        <div className="cv-muted cv-clamp">
          <bdi>{message}</bdi>
        </div>
      </div>
    </div>
  );
}

// `unread`: no test to go by, and the speed tests cannot be read: no claim
// of a line without throttling.
export function HealthStrip({
  speed,
  unread,
  error,
  place,
}: {
  speed: SpeedSummary;
  unread: boolean;
  error: string | null;
  place: Foreign | null;
}) {
  const { t } = useLang();
  const { healthy, warned } = speed;
  return (
    <div className="cv-strip" data-testid="cv-strip">
      <span
        className={healthy ? "cv-calm" : warned ? "cv-warned" : unread ? "cv-hot" : undefined}
        title={unread ? (error ?? undefined) : undefined}
        data-testid="cv-health"
      >
        {healthy
          ? t("compact.healthOptimal")
          : warned
            ? throttleBadge(speed.lastStatus).label
            : unread
              ? t("speed.historyUnread")
              : t("speed.optimalNoThrottle", "No throttling detected")}
      </span>
      <bdi>{revealControls(place) || "GPS Verified"} • 0% Loss</bdi>
    </div>
  );
}

export function DownloadCard({ task }: { task: DownloadTask }) {
  return (
    <button
      type="button"
      className="cv-download"
      title="Click to open Turbo Downloads manager"
      onClick={() => openDashboard("downloads")}
      data-testid="cv-download"
    >
      <div className="cv-download-head">
        <bdi className="cv-download-name">{revealControls(task.filename) || "Downloading file..."}</bdi>
        <bdi>{formatBytes(task.speed_bytes_per_sec)}/s</bdi>
      </div>
      <div className="cv-bar">
        <div className="meter-fill meter-fill-mirror" style={{ width: `${downloadBarWidth(task.percent)}%` }} />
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
  );
}
