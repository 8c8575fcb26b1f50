// The start of a download from the tab: the link, the connection choice, the
// probe of the file's size, and the card's cancel, dismiss and folder change.
import { useEffect, useRef, useState } from "react";
import {
  cancelSegmentedDownload,
  clearDownloaderState,
  pickDownloadDirectory,
  probeDownloadUrl,
  startSegmentedDownload,
} from "../../bridge/downloads";
import type { DownloadTask, UrlProbeResult } from "../../bridge/records";
import { autoConnectionCount, connectionsToSend, type ConnectionChoice } from "../../downloads/downloads";
import type { Downloader } from "./useDownloader";

export function useStartDownload(dl: Downloader, latestPing: number | null, latestDownloadMbps: number | null) {
  const [url, setUrl] = useState("");
  const [choice, setChoice] = useState<ConnectionChoice>("auto");
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [probe, setProbe] = useState<UrlProbeResult | null>(null);
  const probedUrl = useRef("");
  // Bumped by every start, cancel and dismiss: a probe answer arriving after
  // one of them belongs to a URL already acted on and is dropped.
  const probeEpoch = useRef(0);
  // A start in flight or refused: the program may mark the refused URL's task
  // declined, but the card keeps the task shown before the start.
  const [held, setHeld] = useState<{ url: string; earlier: DownloadTask | null; refused: boolean } | null>(null);

  const auto = autoConnectionCount(latestPing, latestDownloadMbps, probe?.content_length ?? null);
  const downloading = dl.task?.status === "downloading";
  const trimmed = url.trim();

  // The size of the file, known before it starts, feeds the automatic count.
  const probeUrl = async () => {
    if (!trimmed || trimmed === probedUrl.current || downloading || starting) return;
    probedUrl.current = trimmed;
    const epoch = probeEpoch.current;
    try {
      const r = await probeDownloadUrl(trimmed);
      if (probedUrl.current === trimmed && probeEpoch.current === epoch) setProbe(r);
    } catch (e) {
      console.error("Failed to probe download URL:", e);
    }
  };

  const start = async () => {
    if (!trimmed) return;
    setStarting(true);
    setError(null);
    setProbe(null);
    probeEpoch.current += 1;
    setHeld({ url: trimmed, earlier: dl.task, refused: false });
    try {
      const task = await startSegmentedDownload(trimmed, null, connectionsToSend(choice, auto));
      setHeld(null);
      dl.setTask(task);
      void dl.load();
    } catch (e) {
      setHeld((h) => (h ? { ...h, refused: true } : h));
      setError(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
    } finally {
      setStarting(false);
    }
  };

  const forgetProbe = () => {
    probeEpoch.current += 1;
    setProbe(null);
  };
  const cancel = () => {
    forgetProbe();
    return cancelSegmentedDownload()
      .then(() => dl.load())
      .catch((e) => console.error("Failed to cancel download:", e));
  };
  const dismiss = () => {
    forgetProbe();
    setHeld(null);
    return clearDownloaderState()
      .then(() => {
        dl.setTask(null);
        return dl.load();
      })
      .catch((e) => console.error("Failed to clear downloader state:", e));
  };

  // The refused URL's own declined task stays behind the earlier card; any
  // other task (a hand-off from the browser, say) shows as it comes.
  const refusedTask = (task: DownloadTask | null) =>
    held !== null && task !== null && task.status === "declined" && task.url === held.url;
  const shownTask = refusedTask(dl.task) ? held!.earlier : dl.task;
  useEffect(() => {
    if (held?.refused && !refusedTask(dl.task) && dl.task?.id !== held.earlier?.id) setHeld(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [dl.task, held]);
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
    probe,
    probeUrl,
    start,
    cancel,
    dismiss,
    changeFolder,
    shownTask,
    locked: downloading || starting,
  };
}

export type StartDownload = ReturnType<typeof useStartDownload>;
