import type { DownloadsTabProps } from "../../shell/viewProps";
import { useLang } from "../../i18n/useLang";
import { ComingPanel } from "../ComingPanel";

export function DownloadsTab(_props: DownloadsTabProps) {
  const { t } = useLang();
  return <ComingPanel title={t("nav.downloads")} testId="tab-downloads" />;
}
