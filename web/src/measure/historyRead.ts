// What a view of the speed tests or the ping samples says of its rows: the
// rows, that none were recorded, or that the program cannot read them, with
// the rows of the last good read on show or none read at all.
export type HistoryView = "rows" | "none" | "unread" | "unreadHeld";

export type HistoryKind = "speed" | "latency";

export function historyView(rows: number, error: string | null | undefined): HistoryView {
  if (error) return rows > 0 ? "unreadHeld" : "unread";
  return rows > 0 ? "rows" : "none";
}

const TITLE: Record<HistoryKind, string> = {
  speed: "speed.historyUnread",
  latency: "latency.samplesUnread",
};

const HELD: Record<HistoryKind, string> = {
  speed: "speed.historyUnreadHeld",
  latency: "latency.samplesUnreadHeld",
};

// The program's words when the history's rows are still being brought back
// from a damaged usage.db: the notice says it in the page's language.
export const HISTORY_RESTORING = "The history is being restored from a damaged usage.db, check back in a few minutes.";

export const isRestoring = (message: string | null | undefined) => message === HISTORY_RESTORING;

// The message keys of the notice; none while the history reads.
export function unreadNoticeKeys(
  kind: HistoryKind,
  view: HistoryView,
  message?: string | null,
): { title: string; desc: string } | null {
  const title = isRestoring(message) ? "common.historyRestoring" : TITLE[kind];
  if (view === "unread")
    return { title, desc: isRestoring(message) ? "common.historyRestoringDesc" : "common.nothingReadYet" };
  if (view === "unreadHeld") return { title, desc: HELD[kind] };
  return null;
}

export const unreadTitleKey = (kind: HistoryKind, message?: string | null) =>
  isRestoring(message) ? "common.historyRestoring" : TITLE[kind];
