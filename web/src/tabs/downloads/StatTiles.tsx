// The downloader's totals: bytes, time saved and finished downloads.
import { Clock, Download, Gauge } from "lucide-react";
import type { ReactNode } from "react";
import type { DownloaderStats } from "../../bridge/records";
import { Panel, Tile } from "../../components";
import { formatDuration } from "../../downloads/downloads";
import { formatBytes } from "../../format";
import { useLang } from "../../i18n/useLang";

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
      <Tile
        label={
          <>
            {icon} {title}
          </>
        }
        note={note}
        valueTestId={testId}
      >
        <span dir="ltr">{value}</span>
      </Tile>
    </Panel>
  );
}

export function StatTiles({ stats }: { stats: DownloaderStats | null }) {
  const { t } = useLang();
  return (
    <div className="dl-tiles">
      <StatTile
        icon={<Download size={16} aria-hidden />}
        title={t("turbo.totalDownloaded")}
        value={formatBytes(stats?.total_bytes_downloaded ?? 0)}
        note={t("turbo.hardCountedBytes")}
        testId="stat-total"
      />
      <StatTile
        icon={<Clock size={16} aria-hidden />}
        title={t("turbo.estTimeSaved")}
        value={formatDuration(stats?.total_est_seconds_saved ?? 0)}
        note={t("turbo.estTimeSavedVsSingle")}
        testId="stat-saved"
      />
      <StatTile
        icon={<Gauge size={16} aria-hidden />}
        title={t("turbo.completedDownloads")}
        value={String(stats?.completed_count ?? 0)}
        note={t("turbo.assembledFilesVerified")}
        testId="stat-count"
      />
    </div>
  );
}
