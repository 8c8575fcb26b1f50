// Whether an outage notice's report reached the backend. The service marks
// a sent report "SUCCESS", and a retraction turns only those "RETRACTED";
// every other status ("ERR: …", "HTTP_…", "SERVER_RATE_LIMITED") was never
// taken, so the notice must not say it was reported.
import type { OutageNotification } from "../bridge/records";

export function outageReported(notice: Pick<OutageNotification, "response_status">): boolean {
  return notice.response_status === "SUCCESS" || notice.response_status === "RETRACTED";
}
