// The downloads tab: start a multi-connection download, follow it, and see
// the folder, the totals and the history of finished downloads.
import {
  Archive,
  Binary,
  Clock,
  Disc,
  Download,
  File,
  FileText,
  FolderOpen,
  Gauge,
  Image,
  Loader2,
  Music,
  Package,
  Puzzle,
  Timer,
  Video,
  X,
  Zap,
} from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  cancelSegmentedDownload,
  clearDownloaderState,
  pickDownloadDirectory,
  probeDownloadUrl,
  showItemInFolder,
  startSegmentedDownload,
} from "../../bridge/downloads";
import type { DownloadTask, UrlProbeResult } from "../../bridge/records";
import { AutoDownloaderModal } from "../../dialogs/autoDownload/AutoDownloaderModal";
import { formatBytes, formatTime } from "../../format";
import { Panel } from "../../components";
import { useLang } from "../../i18n/useLang";
import type { DownloadsTabProps } from "../../shell/viewProps";
import {
  CONNECTION_CHOICES,
  autoConnectionCount,
  connectionsToSend,
  fileKind,
  folderOfPath,
  formatDuration,
  revealTarget,
  showsCard,
  type ConnectionChoice,
  type FileKind,
} from "./downloads";
import "./downloads.css";
import { useDownloader, type FolderRecord, type HistoryEntry } from "./useDownloader";

const KIND_ICONS: Record<FileKind, [typeof File, string]> = {
  archive: [Archive, "var(--amber)"],
  executable: [Package, "var(--rose)"],
  disk: [Disc, "var(--cyan)"],
  video: [Video, "var(--violet-3)"],
  audio: [Music, "var(--pink)"],
  document: [FileText, "var(--blue)"],
  image: [Image, "var(--emerald)"],
  binary: [Binary, "var(--slate-400)"],
  other: [File, "var(--grey)"],
};

function KindIcon({ name, size = 18 }: { name: string; size?: number }) {
  const [Icon, color] = KIND_ICONS[fileKind(name).kind];
  return <Icon size={size} style={{ color }} aria-hidden />;
}

function reveal(path?: string | null, name?: string | null) {
  showItemInFolder(revealTarget(path, name)).catch((e) => console.error("Failed to reveal file in folder:", e));
}

export function DownloadsTab({ latestPing, latestDownloadMbps, onOpenAutoDownload }: DownloadsTabProps) {
  const { t, isArabic } = useLang();
  const dl = useDownloader();
  const [url, setUrl] = useState("");
  const [choice, setChoice] = useState<ConnectionChoice>("auto");
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [probe, setProbe] = useState<UrlProbeResult | null>(null);
  const [ownDialog, setOwnDialog] = useState(false);
  const probedUrl = useRef("");
  // Bumped by every start, cancel and dismiss: a probe answer arriving after
  // one of them belongs to a URL already acted on and is dropped.
  const probeEpoch = useRef(0);
  // A start in flight or refused: the program may mark the refused URL's task
  // declined, but the card keeps the task shown before the start.
  const [held, setHeld] = useState<{ url: string; earlier: DownloadTask | null; refused: boolean } | null>(null);

  const auto = autoConnectionCount(latestPing, latestDownloadMbps, probe?.content_length ?? null);
  const downloading = dl.task?.status === "downloading";
  const trimmed = url.trim();

  // The size of the file, known before it starts, feeds the automatic count.
  const probeUrl = async () => {
    if (!trimmed || trimmed === probedUrl.current || downloading || starting) return;
    probedUrl.current = trimmed;
    const epoch = probeEpoch.current;
    try {
      const r = await probeDownloadUrl(trimmed);
      if (probedUrl.current === trimmed && probeEpoch.current === epoch) setProbe(r);
    } catch (e) {
      console.error("Failed to probe download URL:", e);
    }
  };

  const start = async () => {
    if (!trimmed) return;
    setStarting(true);
    setError(null);
    setProbe(null);
    probeEpoch.current += 1;
    setHeld({ url: trimmed, earlier: dl.task, refused: false });
    try {
      const task = await startSegmentedDownload(trimmed, null, connectionsToSend(choice, auto));
      setHeld(null);
      dl.setTask(task);
      void dl.load();
    } catch (e) {
      setHeld((h) => (h ? { ...h, refused: true } : h));
      setError(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
    } finally {
      setStarting(false);
    }
  };

  const forgetProbe = () => {
    probeEpoch.current += 1;
    setProbe(null);
  };
  const cancel = () => {
    forgetProbe();
    return cancelSegmentedDownload()
      .then(() => dl.load())
      .catch((e) => console.error("Failed to cancel download:", e));
  };
  const dismiss = () => {
    forgetProbe();
    setHeld(null);
    return clearDownloaderState()
      .then(() => {
        dl.setTask(null);
        return dl.load();
      })
      .catch((e) => console.error("Failed to clear downloader state:", e));
  };

  // The refused URL's own declined task stays behind the earlier card; any
  // other task (a hand-off from the browser, say) shows as it comes.
  const refusedTask = (task: DownloadTask | null) =>
    held !== null && task !== null && task.status === "declined" && task.url === held.url;
  const shownTask = refusedTask(dl.task) ? held!.earlier : dl.task;
  useEffect(() => {
    if (held?.refused && !refusedTask(dl.task) && dl.task?.id !== held.earlier?.id) setHeld(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [dl.task, held]);
  const changeFolder = () =>
    pickDownloadDirectory()
      .then((f) => {
        if (f) dl.setFolder(f);
      })
      .catch((e) => console.error("Failed to pick download directory:", e));

  const openDialog = onOpenAutoDownload ?? (() => setOwnDialog(true));
  const locked = downloading || starting;

  return (
    <div className="downloads-tab" dir={isArabic ? "rtl" : "ltr"} data-testid="tab-downloads">
      <Panel className="dl-start" cut="md" variant="elevated">
        <div className="dl-start-head">
          <div>
            <h2>
              <Zap size={18} aria-hidden /> {t("turbo.startDownload")}
            </h2>
            <p className="dl-muted">{t("turbo.acceptsDirectUrl")}</p>
          </div>
          <button
            type="button"
            className="button-ghost dl-auto-button"
            title="Browser Extension Auto-Downloader: View setup steps and live status"
            onClick={openDialog}
            data-testid="open-auto-download"
          >
            <Puzzle size={15} aria-hidden /> {t("turbo.autoDownloaderBtn")}
          </button>
        </div>
        <div className="dl-start-row">
          <input
            className="dl-url"
            type="url"
            dir="ltr"
            value={url}
            placeholder={t("turbo.urlPlaceholder")}
            disabled={locked}
            onChange={(e) => setUrl(e.target.value)}
            onBlur={() => void probeUrl()}
            onKeyDown={(e) => {
              if (e.key === "Enter" && trimmed && !locked) void start();
            }}
            aria-label={t("turbo.urlPlaceholder")}
          />
          <select
            className="dl-connections"
            value={String(choice)}
            disabled={locked}
            onChange={(e) =>
              setChoice(e.target.value === "auto" ? "auto" : (Number(e.target.value) as ConnectionChoice))
            }
            aria-label={t("turbo.autoConnections", { count: auto })}
          >
            <option value="auto">{t("turbo.autoConnections", { count: auto })}</option>
            {CONNECTION_CHOICES.map((n) => (
              <option key={n} value={n}>
                {t("turbo.connections", { count: n })}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="button-primary dl-start-button"
            disabled={locked || !trimmed}
            onClick={() => void start()}
            data-testid="start-download"
          >
            {starting ? <Loader2 size={15} className="spin" aria-hidden /> : <Download size={15} aria-hidden />}{" "}
            {t("turbo.startBtn")}
          </button>
        </div>
        <FolderLine folder={dl.folder} unknown={dl.loadFailed} disabled={dl.active} onChange={changeFolder} />
        {probe && (
          <p className={probe.status === "ready" ? "dl-probe dl-good" : "dl-probe"} data-testid="probe-line">
            Probe Status: {probe.status}
            {probe.reason ? ` (${probe.reason})` : ""} · Size: {formatBytes(probe.content_length ?? 0)}
          </p>
        )}
        {error && (
          <p className="dl-error" role="alert" dir="auto" data-testid="start-error">
            {error}
          </p>
        )}
      </Panel>

      {showsCard(shownTask) && <TaskCard task={shownTask} onCancel={cancel} onDismiss={dismiss} />}

      <div className="dl-tiles">
        <StatTile
          icon={<Download size={16} aria-hidden />}
          title={t("turbo.totalDownloaded")}
          value={formatBytes(dl.stats?.total_bytes_downloaded ?? 0)}
          note={t("turbo.hardCountedBytes")}
          testId="stat-total"
        />
        <StatTile
          icon={<Clock size={16} aria-hidden />}
          title={t("turbo.estTimeSaved")}
          value={formatDuration(dl.stats?.total_est_seconds_saved ?? 0)}
          note={t("turbo.estTimeSavedVsSingle")}
          testId="stat-saved"
        />
        <StatTile
          icon={<Gauge size={16} aria-hidden />}
          title={t("turbo.completedDownloads")}
          value={String(dl.stats?.completed_count ?? 0)}
          note={t("turbo.assembledFilesVerified")}
          testId="stat-count"
        />
      </div>

      <History entries={dl.history} />

      {!onOpenAutoDownload && (
        <AutoDownloaderModal
          open={ownDialog}
          onClose={() => setOwnDialog(false)}
          downloaderStats={dl.stats}
          onReread={() => void dl.load()}
        />
      )}
    </div>
  );
}

function FolderLine({
  folder,
  unknown,
  disabled,
  onChange,
}: {
  folder: FolderRecord | null;
  unknown: boolean;
  disabled: boolean;
  onChange: () => void;
}) {
  const { t } = useLang();
  return (
    <div className="dl-folder" data-testid="folder-line">
      <FolderOpen size={15} aria-hidden />
      <bdi>{t("turbo.saveTo", "Save to")}:</bdi>
      <button
        type="button"
        className="dl-link"
        dir={folder ? "ltr" : undefined}
        onClick={() => folder && reveal(folder.path)}
        data-testid="folder-path"
      >
        {folder ? folder.path : unknown ? t("common.na") : t("common.loading")}
      </button>
      {folder && (
        <span className="dl-muted" dir="ltr" title="Available free disk space on this drive" data-testid="folder-free">
          {formatBytes(folder.free_bytes)} free
        </span>
      )}
      <button
        type="button"
        className="button-ghost dl-change"
        disabled={disabled}
        onClick={onChange}
        data-testid="change-folder"
      >
        {t("turbo.changeFolder", "Change Folder")}
      </button>
    </div>
  );
}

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

function TaskCard({ task, onCancel, onDismiss }: { task: DownloadTask; onCancel: () => void; onDismiss: () => void }) {
  const { t } = useLang();
  const probing = task.status === "probing";
  const active = probing || task.status === "downloading";
  const percent = Math.max(0, Math.min(100, task.percent ?? 0));
  const segments = task.segments ?? [];
  const logs = task.worker_logs ?? [];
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
              {task.filename || t("common.loading")}
            </button>
            <StatusBadge task={task} />
          </div>
          <div className="dl-muted dl-ltr" dir="ltr">
            {task.url}
          </div>
          {task.dest_path && (
            <button type="button" className="dl-link dl-muted dl-ltr" dir="ltr" onClick={() => reveal(task.dest_path)}>
              {task.dest_path}
            </button>
          )}
        </div>
        <div className="dl-task-actions">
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
            <button
              type="button"
              className="icon-button"
              title="Dismiss card"
              aria-label="Dismiss card"
              onClick={onDismiss}
              data-testid="dismiss-card"
            >
              <X size={16} />
            </button>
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
        <div className="dl-bar-fill" style={{ width: `${percent}%` }} />
      </div>
      <div className="dl-task-tiles">
        <Tile icon={<Zap size={14} aria-hidden />} title={t("turbo.combinedSpeed")}>
          {probing ? "Probing..." : `${formatBytes(task.speed_bytes_per_sec)}/s`}
        </Tile>
        <Tile icon={<Timer size={14} aria-hidden />} title={t("turbo.elapsedTime")}>
          {probing ? "—" : formatDuration(task.elapsed_secs)}
        </Tile>
        <Tile icon={<Clock size={14} aria-hidden />} title={t("turbo.eta")}>
          {probing || task.eta_secs === null || task.eta_secs === undefined ? "—" : formatDuration(task.eta_secs)}
        </Tile>
        <Tile icon={<Gauge size={14} aria-hidden />} title={t("turbo.estTimeSaved")}>
          {savedText(task, probing)}
        </Tile>
      </div>
      {segments.length > 0 && (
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
                  <div className="dl-bar-fill" style={{ width: `${Math.max(0, Math.min(100, s.percent ?? 0))}%` }} />
                </div>
                <div className="dl-muted dl-segment-bytes">
                  <OfTotal done={s.downloaded_bytes} total={s.total_bytes} />
                </div>
              </div>
            ))}
          </div>
        </div>
      )}
      {logs.length > 0 && (
        <div className="dl-log">
          <div className="dl-section-title">
            <span>{t("turbo.workerLog")}</span>
            <span className="dl-muted">{t("turbo.eventsCount", { count: logs.length })}</span>
          </div>
          <pre dir="ltr" data-testid="worker-log">
            {logs.join("\n")}
          </pre>
        </div>
      )}
      {task.error && (
        <p className="dl-error" data-testid="task-error">
          {task.error}
        </p>
      )}
    </Panel>
  );
}

function Tile({ icon, title, children }: { icon: ReactNode; title: string; children: ReactNode }) {
  return (
    <div className="dl-tile">
      <div className="dl-tile-title">
        {icon} {title}
      </div>
      <div className="dl-tile-value" dir="ltr">
        {children}
      </div>
    </div>
  );
}

function StatTile({
  icon,
  title,
  value,
  note,
  testId,
}: {
  icon: ReactNode;
  title: string;
  value: string;
  note: string;
  testId: string;
}) {
  return (
    <Panel className="dl-stat" cut="sm" variant="plate">
      <div className="dl-tile-title">
        {icon} {title}
      </div>
      <div className="dl-stat-value" dir="ltr" data-testid={testId}>
        {value}
      </div>
      <div className="dl-muted">{note}</div>
    </Panel>
  );
}

function History({ entries }: { entries: HistoryEntry[] }) {
  const { t } = useLang();
  const top = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const table = useRef<HTMLTableElement>(null);
  const [width, setWidth] = useState(0);
  const [clientWidth, setClientWidth] = useState(0);

  // The upper scroll bar follows the table's own, and the other way round.
  useEffect(() => {
    const measure = () => {
      setWidth(table.current?.scrollWidth ?? 0);
      setClientWidth(box.current?.clientWidth ?? 0);
    };
    measure();
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    if (observer && box.current) observer.observe(box.current);
    if (observer && table.current) observer.observe(table.current);
    return () => observer?.disconnect();
  }, [entries.length]);
  const sync = (from: HTMLDivElement | null, to: HTMLDivElement | null) => {
    if (from && to && to.scrollLeft !== from.scrollLeft) to.scrollLeft = from.scrollLeft;
  };

  const rows = useMemo(() => entries, [entries]);
  return (
    <Panel className="dl-history" cut="md" variant="plate">
      <div className="dl-section-title">
        <h3>{t("turbo.recentDownloads")}</h3>
        <span className="dl-muted" data-testid="history-count">
          {t("turbo.completedCount", { count: rows.length })}
        </span>
      </div>
      {rows.length === 0 ? (
        <p className="dl-muted dl-empty">{t("turbo.emptyNotice")}</p>
      ) : (
        <>
          {width > clientWidth && (
            <div
              className="dl-scroll-top"
              ref={top}
              onScroll={() => sync(top.current, box.current)}
              data-testid="history-top-scroll"
            >
              <div style={{ width }} />
            </div>
          )}
          <div className="dl-table-box" ref={box} onScroll={() => sync(box.current, top.current)}>
            <table className="dl-table" ref={table} data-testid="history-table">
              <thead>
                <tr>
                  <th>{t("turbo.colType")}</th>
                  <th>{t("turbo.colFilename")}</th>
                  <th>{t("turbo.colSize")}</th>
                  <th>{t("turbo.colConns")}</th>
                  <th>{t("turbo.colAvgSpeed")}</th>
                  <th>{t("turbo.colEstSaved")}</th>
                  <th>{t("turbo.colCompleted")}</th>
                  <th aria-label={t("turbo.revealInFolder")} />
                </tr>
              </thead>
              <tbody>
                {rows.map((e) => {
                  const kind = fileKind(e.filename);
                  return (
                    <tr key={e.id} data-testid="history-row">
                      <td>
                        <span className="dl-type">
                          <KindIcon name={e.filename} size={16} />
                          <span>
                            <b>{kind.ext}</b>
                            <span className="dl-muted"> {kind.label}</span>
                          </span>
                        </span>
                      </td>
                      <td>
                        <button
                          type="button"
                          className="dl-link"
                          dir="ltr"
                          onClick={() => reveal(e.dest_path, e.filename)}
                        >
                          {e.filename}
                        </button>
                        <div className="dl-muted dl-ltr" dir="ltr" title={e.dest_path}>
                          {folderOfPath(e.dest_path)}
                        </div>
                      </td>
                      <td dir="ltr">{formatBytes(e.size_bytes)}</td>
                      <td dir="ltr">{e.connections}x</td>
                      <td dir="ltr">{formatBytes(e.avg_speed_bps)}/s</td>
                      <td dir="ltr">{e.est_time_saved_secs > 0 ? formatDuration(e.est_time_saved_secs) : "—"}</td>
                      <td dir="ltr">{formatTime(e.completed_at, {}, false)}</td>
                      <td>
                        <button
                          type="button"
                          className="icon-button"
                          title={t("turbo.revealInFolder")}
                          aria-label={t("turbo.revealInFolder")}
                          onClick={() => reveal(e.dest_path, e.filename)}
                        >
                          <FolderOpen size={14} />
                        </button>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        </>
      )}
    </Panel>
  );
}
