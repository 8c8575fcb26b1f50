// The card of the current download: its name, status and place, the
// progress, four figures, each connection's segment and the workers' log.
import { Clock, FolderOpen, Gauge, Loader2, Timer, X, Zap } from "lucide-react";
import type { ReactNode } from "react";
import type { DownloadTask } from "../../bridge/records";
import { IconButton, Panel, Tile } from "../../components";
import { formatDuration } from "../../downloads/downloads";
import { formatBytes, revealControls, type Foreign } from "../../format";
import { useLang } from "../../i18n/useLang";
import { KindIcon } from "./KindIcon";
import { reveal } from "./reveal";

// "12.82 MB of 40 MB": each size a left-to-right run, the word between them
// and their order those of the page's language.
function OfTotal({ done, total }: { done: number | null | undefined; total: number | null | undefined }) {
  const { t } = useLang();
  return (
    <>
      <bdi className="ltr-run">{formatBytes(done)}</bdi> {t("common.of")}{" "}
      <bdi className="ltr-run">{formatBytes(total)}</bdi>
    </>
  );
}

function StatusBadge({ task }: { task: DownloadTask }) {
  const { t } = useLang();
  switch (task.status) {
    case "probing":
      return (
        <span className="pill pill-warn">
          <Loader2 size={12} className="spin" aria-hidden /> Probing &amp; Pre-allocating...
        </span>
      );
    case "downloading":
      return <span className="pill pill-update">{t("turbo.parallelStreams", { count: task.connections })}</span>;
    case "completed":
      return <span className="pill pill-ok">{t("turbo.colCompleted")}</span>;
    case "declined":
      return <span className="pill pill-warn">Declined</span>;
    case "failed":
      return <span className="pill pill-off">{t("common.error")}</span>;
    default:
      return <span className="pill pill-off">Cancelled</span>;
  }
}

function savedText(task: DownloadTask, probing: boolean): string {
  if (probing) return "—";
  if ((task.est_time_saved_secs ?? 0) > 0) return formatDuration(task.est_time_saved_secs);
  if (task.status === "downloading" && task.downloaded_bytes > 0) return "Calculating...";
  return "—";
}

// A figure of the running download; the value reads left to right.
function Figure({ icon, title, children }: { icon: ReactNode; title: string; children: ReactNode }) {
  return (
    <Tile
      className="dl-tile"
      label={
        <>
          {icon} {title}
        </>
      }
    >
      <span dir="ltr">{children}</span>
    </Tile>
  );
}

export function TaskCard({
  task,
  onCancel,
  onDismiss,
}: {
  task: DownloadTask;
  onCancel: () => void;
  onDismiss: () => void;
}) {
  const { t } = useLang();
  const probing = task.status === "probing";
  const active = probing || task.status === "downloading";
  const percent = Math.max(0, Math.min(100, task.percent ?? 0));
  return (
    <Panel className="dl-task" cut="md" variant="elevated" accent="cyan">
      <div className="dl-task-head" data-testid="task-card" data-status={task.status}>
        <span className="dl-kind-icon">
          <KindIcon name={task.filename} size={22} />
        </span>
        <div className="dl-task-titles">
          <div className="dl-task-name-row">
            <button
              type="button"
              className="dl-link dl-task-name"
              title={t("turbo.revealInFolder")}
              onClick={() => reveal(task.dest_path, task.filename)}
              data-testid="task-name"
            >
              {revealControls(task.filename) || t("common.loading")}
            </button>
            <StatusBadge task={task} />
          </div>
          <div className="dl-muted dl-ltr" dir="ltr">
            {revealControls(task.url)}
          </div>
          {task.dest_path && (
            <button type="button" className="dl-link dl-muted dl-ltr" dir="ltr" onClick={() => reveal(task.dest_path)}>
              {revealControls(task.dest_path)}
            </button>
          )}
        </div>
        <div className="dl-task-actions inline-row">
          {task.dest_path && (
            <button type="button" className="button-ghost" onClick={() => reveal(task.dest_path)}>
              <FolderOpen size={14} aria-hidden /> {t("turbo.colLocation")}
            </button>
          )}
          {active ? (
            <button type="button" className="button-ghost dl-cancel" onClick={onCancel} data-testid="cancel-download">
              {t("turbo.cancelBtn")}
            </button>
          ) : (
            <IconButton label="Dismiss card" onClick={onDismiss} testId="dismiss-card">
              <X size={16} />
            </IconButton>
          )}
        </div>
      </div>
      <div className="dl-progress-line">
        <span data-testid="task-progress">
          <OfTotal done={task.downloaded_bytes} total={task.total_bytes} />
        </span>
        <span dir="ltr" data-testid="task-percent">
          {percent.toFixed(1)}%
        </span>
      </div>
      <div className="dl-bar">
        <div className="dl-bar-fill meter-fill" style={{ width: `${percent}%` }} />
      </div>
      <div className="dl-task-tiles">
        <Figure icon={<Zap size={14} aria-hidden />} title={t("turbo.combinedSpeed")}>
          {probing ? "Probing..." : `${formatBytes(task.speed_bytes_per_sec)}/s`}
        </Figure>
        <Figure icon={<Timer size={14} aria-hidden />} title={t("turbo.elapsedTime")}>
          {probing ? "—" : formatDuration(task.elapsed_secs)}
        </Figure>
        <Figure icon={<Clock size={14} aria-hidden />} title={t("turbo.eta")}>
          {probing || task.eta_secs === null || task.eta_secs === undefined ? "—" : formatDuration(task.eta_secs)}
        </Figure>
        <Figure icon={<Gauge size={14} aria-hidden />} title={t("turbo.estTimeSaved")}>
          {savedText(task, probing)}
        </Figure>
      </div>
      <Segments task={task} />
      <WorkerLog logs={task.worker_logs ?? []} />
      {task.error && (
        <p className="dl-error" data-testid="task-error">
          {revealControls(task.error)}
        </p>
      )}
    </Panel>
  );
}

function Segments({ task }: { task: DownloadTask }) {
  const { t } = useLang();
  const segments = task.segments ?? [];
  if (segments.length === 0) return null;
  return (
    <div className="dl-segments" data-testid="segments">
      <div className="dl-section-title">
        <span>{t("turbo.activeWorkers", { count: segments.length })}</span>
        <span className="dl-muted">{t("turbo.rangePartitioning")}</span>
      </div>
      <div className="dl-segment-grid">
        {segments.map((s) => (
          <div key={s.index} className={s.completed ? "dl-segment dl-segment-done" : "dl-segment"}>
            <div className="dl-segment-head">
              <span>{t("turbo.connNum", { index: s.index + 1 })}</span>
              <span dir="ltr">{Math.round(s.percent ?? 0)}%</span>
            </div>
            <div className="dl-bar dl-bar-thin">
              <div
                className="dl-bar-fill meter-fill"
                style={{ width: `${Math.max(0, Math.min(100, s.percent ?? 0))}%` }}
              />
            </div>
            <div className="dl-muted dl-segment-bytes">
              <OfTotal done={s.downloaded_bytes} total={s.total_bytes} />
            </div>
          </div>
        ))}
      </div>
    </div>
  );
}

function WorkerLog({ logs }: { logs: Foreign[] }) {
  const { t } = useLang();
  if (logs.length === 0) return null;
  return (
    <div className="dl-log">
      <div className="dl-section-title">
        <span>{t("turbo.workerLog")}</span>
        <span className="dl-muted">{t("turbo.eventsCount", { count: logs.length })}</span>
      </div>
      <pre dir="ltr" data-testid="worker-log">
        {logs.map(revealControls).join("\n")}
      </pre>
    </div>
  );
}
