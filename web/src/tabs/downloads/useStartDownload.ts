// The start of a download from the tab: the link, the connection choice, the
// probe of the file's size, and the card's cancel, dismiss and folder change.
import { useState } from "react";
import {
  cancelSegmentedDownload,
  clearDownloaderState,
  pickDownloadDirectory,
  startSegmentedDownload,
} from "../../bridge/downloads";
import { autoConnectionCount, connectionsToSend, type ConnectionChoice } from "../../downloads/downloads";
import type { Downloader } from "./useDownloader";
import { useHeldTask } from "./useHeldTask";
import { useUrlProbe } from "./useUrlProbe";

export function useStartDownload(dl: Downloader, latestPing: number | null, latestDownloadMbps: number | null) {
  const [url, setUrl] = useState("");
  const [choice, setChoice] = useState<ConnectionChoice>("auto");
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const probe = useUrlProbe();
  const held = useHeldTask(dl.task);

  const auto = autoConnectionCount(latestPing, latestDownloadMbps, probe.probe?.content_length ?? null);
  const downloading = dl.task?.status === "downloading";
  const trimmed = url.trim();

  const start = async () => {
    if (!trimmed) return;
    setStarting(true);
    setError(null);
    probe.forget();
    held.hold(trimmed, dl.task);
    try {
      const task = await startSegmentedDownload(trimmed, null, connectionsToSend(choice, auto));
      held.release();
      dl.setTask(task);
      void dl.load();
    } catch (e) {
      held.refuse();
      setError(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
    } finally {
      setStarting(false);
    }
  };

  const cancel = () => {
    probe.forget();
    return cancelSegmentedDownload()
      .then(() => dl.load())
      .catch((e) => console.error("Failed to cancel download:", e));
  };
  const dismiss = () => {
    probe.forget();
    held.release();
    return clearDownloaderState()
      .then(() => {
        dl.setTask(null);
        return dl.load();
      })
      .catch((e) => console.error("Failed to clear downloader state:", e));
  };
  const changeFolder = () =>
    pickDownloadDirectory()
      .then((f) => {
        if (f) dl.setFolder(f);
      })
      .catch((e) => console.error("Failed to pick download directory:", e));

  return {
    url,
    setUrl,
    trimmed,
    choice,
    setChoice,
    auto,
    starting,
    error,
    probe: probe.probe,
    // The size of the file, known before it starts, feeds the automatic count.
    probeUrl: () => probe.run(trimmed, downloading || starting),
    start,
    cancel,
    dismiss,
    changeFolder,
    shownTask: held.shownTask,
    locked: downloading || starting,
  };
}

export type StartDownload = ReturnType<typeof useStartDownload>;
