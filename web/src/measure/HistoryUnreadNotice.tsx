// A history the program cannot read: what cannot be read, whether the rows
// below are the last ones read, and the program's own message (in English),
// cut to two lines with the whole of it in the tool tip. A history being
// restored is said in the page's language alone.
import { DatabaseZap } from "lucide-react";
import { useLang } from "../i18n/useLang";
import { isRestoring, unreadNoticeKeys, type HistoryKind, type HistoryView } from "./historyRead";

export function HistoryUnreadNotice({
  kind,
  view,
  message,
  testId,
}: {
  kind: HistoryKind;
  view: HistoryView;
  message: string | null;
  testId: string;
}) {
  const { t } = useLang();
  const keys = unreadNoticeKeys(kind, view, message);
  if (!keys) return null;
  return (
    <div
      className="measure-notice measure-notice-amber history-unread"
      role="alert"
      data-testid={testId}
      data-view={view}
      title={message ?? undefined}
    >
      <DatabaseZap size={16} aria-hidden />
      <div className="history-unread-text">
        <strong>{t(keys.title)}</strong>
        <span>{t(keys.desc)}</span>
        {message && !isRestoring(message) && <bdi className="history-unread-detail">{message}</bdi>}
      </div>
    </div>
  );
}
