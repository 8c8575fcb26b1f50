// The latest outage notice, until it is dismissed.
import { TriangleAlert, X } from "lucide-react";
import { IconButton } from "../components";
import { revealControls } from "../text/bidi";
import { formatTime } from "../format/time";
import { useShell } from "./ShellProvider";

export function OutageCard() {
  const shell = useShell();
  const notice = shell.data.outage;
  if (!notice || notice.dismissed) return null;
  return (
    <div className="outage-card" role="alert" data-testid="outage-card">
      <TriangleAlert size={20} aria-hidden />
      <div className="outage-card-text">
        <div className="outage-card-message" dir="auto">
          {notice.message}
        </div>
        <div className="outage-card-meta" dir="auto">
          {"Auto-reported at " +
            formatTime(notice.reported_at) +
            " • Issue: " +
            notice.issue_type +
            " • Location: " +
            (revealControls(notice.city) || "Local Area")}
        </div>
      </div>
      <IconButton label="Dismiss notification" onClick={() => void shell.dismissOutage()}>
        <X size={16} />
      </IconButton>
    </div>
  );
}
