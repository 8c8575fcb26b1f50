// The downloads tab: start a multi-connection download, follow it, and see
// the folder, the totals and the history of finished downloads. The browser
// extension's dialog belongs to the frame, which the button asks to open it.
import "../../downloads/text.css";
import { showsCard } from "../../downloads/downloads";
import { useLang } from "../../i18n/useLang";
import type { DownloadsTabProps } from "../../shell/viewProps";
import "./downloads.css";
import { History } from "./History";
import { StartPanel } from "./StartPanel";
import { StatTiles } from "./StatTiles";
import { TaskCard } from "./TaskCard";
import { useDownloader } from "./useDownloader";
import { useStartDownload } from "./useStartDownload";

export function DownloadsTab({ latestPing, latestDownloadMbps, onOpenAutoDownload }: DownloadsTabProps) {
  const { isArabic } = useLang();
  const dl = useDownloader();
  const s = useStartDownload(dl, latestPing, latestDownloadMbps);
  return (
    <div className="downloads-tab" dir={isArabic ? "rtl" : "ltr"} data-testid="tab-downloads">
      <StartPanel dl={dl} s={s} onOpenAutoDownload={onOpenAutoDownload} />
      {showsCard(s.shownTask) && <TaskCard task={s.shownTask} onCancel={s.cancel} onDismiss={s.dismiss} />}
      <StatTiles stats={dl.stats} />
      <History entries={dl.history} />
    </div>
  );
}
