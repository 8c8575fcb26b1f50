// The table of finished downloads, with a second scroll bar above it when it
// is wider than the tab.
import { FolderOpen } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { IconButton, Panel } from "../../components";
import { fileKind, folderOfPath, formatDuration } from "../../downloads/downloads";
import { formatBytes, formatTime, revealControls } from "../../format";
import { useLang } from "../../i18n/useLang";
import { KindIcon } from "./KindIcon";
import { reveal } from "./reveal";
import type { HistoryEntry } from "./useDownloader";

export function History({ entries }: { entries: HistoryEntry[] }) {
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
                {rows.map((e) => (
                  <HistoryRow key={e.id} entry={e} />
                ))}
              </tbody>
            </table>
          </div>
        </>
      )}
    </Panel>
  );
}

function HistoryRow({ entry: e }: { entry: HistoryEntry }) {
  const { t } = useLang();
  const kind = fileKind(e.filename);
  return (
    <tr data-testid="history-row">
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
        <button type="button" className="dl-link" dir="ltr" onClick={() => reveal(e.dest_path, e.filename)}>
          {revealControls(e.filename)}
        </button>
        <div className="dl-muted dl-ltr" dir="ltr" title={revealControls(e.dest_path)}>
          {revealControls(folderOfPath(e.dest_path))}
        </div>
      </td>
      <td dir="ltr">{formatBytes(e.size_bytes)}</td>
      <td dir="ltr">{e.connections}x</td>
      <td dir="ltr">{formatBytes(e.avg_speed_bps)}/s</td>
      <td dir="ltr">{e.est_time_saved_secs > 0 ? formatDuration(e.est_time_saved_secs) : "—"}</td>
      <td dir="ltr">{formatTime(e.completed_at, {}, false)}</td>
      <td>
        <IconButton label={t("turbo.revealInFolder")} onClick={() => reveal(e.dest_path, e.filename)}>
          <FolderOpen size={14} />
        </IconButton>
      </td>
    </tr>
  );
}
