// A start in flight or refused: the program may mark the refused URL's task
// declined, but the card keeps the task shown before the start.
import { useEffect, useState } from "react";
import type { DownloadTask } from "../../bridge/records";

interface Held {
  url: string;
  earlier: DownloadTask | null;
  refused: boolean;
}

export function useHeldTask(task: DownloadTask | null) {
  const [held, setHeld] = useState<Held | null>(null);

  // The refused URL's own declined task stays behind the earlier card; any
  // other task (a hand-off from the browser, say) shows as it comes.
  const refusedTask = (t: DownloadTask | null) =>
    held !== null && t !== null && t.status === "declined" && t.url === held.url;
  const shownTask = refusedTask(task) ? held!.earlier : task;
  useEffect(() => {
    if (held?.refused && !refusedTask(task) && task?.id !== held.earlier?.id) setHeld(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [task, held]);

  return {
    shownTask,
    hold: (url: string, earlier: DownloadTask | null) => setHeld({ url, earlier, refused: false }),
    refuse: () => setHeld((h) => (h ? { ...h, refused: true } : h)),
    release: () => setHeld(null),
  };
}
