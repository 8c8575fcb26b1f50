// The downloader as the tab sees it: its four records, read at once and
// again every 2 s while a download is active (6 s otherwise), with every
// progress event of the program replacing the task at once.
import { useCallback, useEffect, useRef, useState } from "react";
import { listen } from "../../bridge";
import {
  getDownloadDirectory,
  getDownloaderHistory,
  getDownloaderState,
  getDownloaderStats,
} from "../../bridge/downloads";
import type { DownloadFolder, DownloadHistoryEntry, DownloaderStats, DownloadTask } from "../../bridge/records";
import { isActiveStatus, pollInterval } from "../../downloads/downloads";
import { effectListeners } from "../../shell/listeners";

export type HistoryEntry = DownloadHistoryEntry;
export type FolderRecord = DownloadFolder;

export interface DownloaderData {
  task: DownloadTask | null;
  stats: DownloaderStats | null;
  history: HistoryEntry[];
  folder: FolderRecord | null;
}

export interface Downloader extends DownloaderData {
  active: boolean;
  // The last load failed: what was never read is unknown, not still loading.
  loadFailed: boolean;
  load(): Promise<void>;
  setTask(task: DownloadTask | null): void;
  setFolder(folder: FolderRecord): void;
}

export function useDownloader(): Downloader {
  const [data, setData] = useState<DownloaderData>({ task: null, stats: null, history: [], folder: null });
  const mounted = useRef(true);
  const [loadFailed, setLoadFailed] = useState(false);

  const load = useCallback(async () => {
    try {
      const [task, stats, history, folder] = await Promise.all([
        getDownloaderState(),
        getDownloaderStats(),
        getDownloaderHistory(),
        getDownloadDirectory(),
      ]);
      if (!mounted.current) return;
      setData({ task: task ?? null, stats, history: Array.isArray(history) ? history : [], folder });
      setLoadFailed(false);
    } catch (e) {
      console.error("Failed to load downloader data:", e);
      if (mounted.current) setLoadFailed(true);
    }
  }, []);

  const active = isActiveStatus(data.task?.status);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Loads at once whenever the active flag changes, then on its own rate.
  useEffect(() => {
    void load();
    const timer = setInterval(() => void load(), pollInterval(active));
    return () => clearInterval(timer);
  }, [active, load]);

  useEffect(() => {
    const listeners = effectListeners();
    listeners.keep(
      listen<DownloadTask>("downloader-progress", (e) => {
        if (mounted.current) setData((d) => ({ ...d, task: e.payload }));
      }),
    );
    return listeners.end;
  }, []);

  const setTask = useCallback((task: DownloadTask | null) => setData((d) => ({ ...d, task })), []);
  const setFolder = useCallback((folder: FolderRecord) => setData((d) => ({ ...d, folder })), []);
  return { ...data, active, loadFailed, load, setTask, setFolder };
}
