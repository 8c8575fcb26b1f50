// The latest outage notice, until it is dismissed. A report that reached the
// backend keeps the service's own English words; one that did not says so in
// the page's language.
import { TriangleAlert, X } from "lucide-react";
import { IconButton } from "../components";
import { isolate, revealControls } from "../text/bidi";
import { formatTime } from "../format/time";
import { useLang } from "../i18n/useLang";
import { outageReported } from "./outageNotice";
import { useShell } from "./ShellProvider";

export function OutageCard() {
  const shell = useShell();
  const { t } = useLang();
  const notice = shell.data.outage;
  if (!notice || notice.dismissed) return null;
  const reported = outageReported(notice);
  const place = revealControls(notice.city);
  return (
    <div className="outage-card" role="alert" data-testid="outage-card" data-reported={reported}>
      <TriangleAlert size={20} aria-hidden />
      <div className="outage-card-text">
        <div className="outage-card-message" dir="auto">
          {reported ? notice.message : t("common.outageNotReported")}
        </div>
        <div className="outage-card-meta" dir="auto">
          {reported
            ? "Auto-reported at " +
              formatTime(notice.reported_at) +
              " • Issue: " +
              notice.issue_type +
              " • Location: " +
              (place || "Local Area")
            : t("common.outageDetectedMeta", {
                time: isolate(formatTime(notice.reported_at)),
                issue: isolate(notice.issue_type),
                city: place ? isolate(place) : t("common.outageLocalArea"),
              })}
        </div>
      </div>
      <IconButton label="Dismiss notification" onClick={() => void shell.dismissOutage()}>
        <X size={16} />
      </IconButton>
    </div>
  );
}
