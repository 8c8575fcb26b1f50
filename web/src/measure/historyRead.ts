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

// The message keys of the notice; none while the history reads.
export function unreadNoticeKeys(kind: HistoryKind, view: HistoryView): { title: string; desc: string } | null {
  if (view === "unread") return { title: TITLE[kind], desc: "common.nothingReadYet" };
  if (view === "unreadHeld") return { title: TITLE[kind], desc: HELD[kind] };
  return null;
}

export const unreadTitleKey = (kind: HistoryKind) => TITLE[kind];
