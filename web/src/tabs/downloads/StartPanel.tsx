// The panel that starts a download: the link, the connections, the folder the
// file goes to, and the probe's answer or the program's refusal.
import { Download, FolderOpen, Loader2, Puzzle, Zap } from "lucide-react";
import { Panel } from "../../components";
import { CONNECTION_CHOICES, type ConnectionChoice } from "../../downloads/downloads";
import { formatBytes, revealControls } from "../../format";
import { useLang } from "../../i18n/useLang";
import { reveal } from "./reveal";
import type { Downloader, FolderRecord } from "./useDownloader";
import type { StartDownload } from "./useStartDownload";

export function StartPanel({
  dl,
  s,
  onOpenAutoDownload,
}: {
  dl: Downloader;
  s: StartDownload;
  onOpenAutoDownload: () => void;
}) {
  const { t } = useLang();
  return (
    <Panel className="dl-start" cut="md" variant="elevated">
      <div className="dl-start-head head-row">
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
          onClick={onOpenAutoDownload}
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
          value={s.url}
          placeholder={t("turbo.urlPlaceholder")}
          disabled={s.locked}
          onChange={(e) => s.setUrl(e.target.value)}
          onBlur={() => void s.probeUrl()}
          onKeyDown={(e) => {
            if (e.key === "Enter" && s.trimmed && !s.locked) void s.start();
          }}
          aria-label={t("turbo.urlPlaceholder")}
        />
        <select
          className="dl-connections"
          value={String(s.choice)}
          disabled={s.locked}
          onChange={(e) =>
            s.setChoice(e.target.value === "auto" ? "auto" : (Number(e.target.value) as ConnectionChoice))
          }
          aria-label={t("turbo.autoConnections", { count: s.auto })}
        >
          <option value="auto">{t("turbo.autoConnections", { count: s.auto })}</option>
          {CONNECTION_CHOICES.map((n) => (
            <option key={n} value={n}>
              {t("turbo.connections", { count: n })}
            </option>
          ))}
        </select>
        <button
          type="button"
          className="button-primary dl-start-button"
          disabled={s.locked || !s.trimmed}
          onClick={() => void s.start()}
          data-testid="start-download"
        >
          {s.starting ? <Loader2 size={15} className="spin" aria-hidden /> : <Download size={15} aria-hidden />}{" "}
          {t("turbo.startBtn")}
        </button>
      </div>
      <FolderLine folder={dl.folder} unknown={dl.loadFailed} disabled={dl.active} onChange={s.changeFolder} />
      {s.probe && (
        <p className={s.probe.status === "ready" ? "dl-probe dl-good" : "dl-probe"} data-testid="probe-line">
          Probe Status: {s.probe.status}
          {s.probe.reason ? ` (${revealControls(s.probe.reason)})` : ""} · Size:{" "}
          {formatBytes(s.probe.content_length ?? 0)}
        </p>
      )}
      {s.error && (
        <p className="dl-error" role="alert" dir="auto" data-testid="start-error">
          {s.error}
        </p>
      )}
    </Panel>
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
        {folder ? revealControls(folder.path) : unknown ? t("common.na") : t("common.loading")}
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
