// The downloader as the tab sees it: its four records, read at once and
// again every 2 s while a download is active (6 s otherwise), with every
// progress event of the program replacing the task at once.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen } from "../../bridge";
import type { DownloaderStats, DownloadTask } from "../../bridge/records";
import { isActiveStatus, pollInterval } from "./downloads";

export interface HistoryEntry {
  id: string;
  filename: string;
  url?: string;
  size_bytes: number;
  duration_secs?: number;
  connections: number;
  avg_speed_bps: number;
  est_time_saved_secs: number;
  completed_at: number;
  dest_path: string;
}

export interface FolderRecord {
  path: string;
  free_bytes: number;
}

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
        invoke<DownloadTask | null>("get_downloader_state"),
        invoke<DownloaderStats>("get_downloader_stats"),
        invoke<HistoryEntry[]>("get_downloader_history"),
        invoke<FolderRecord>("get_download_directory"),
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
    let stop: (() => void) | undefined;
    let gone = false;
    void listen<DownloadTask>("downloader-progress", (e) => {
      if (mounted.current) setData((d) => ({ ...d, task: e.payload }));
    }).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  const setTask = useCallback((task: DownloadTask | null) => setData((d) => ({ ...d, task })), []);
  const setFolder = useCallback((folder: FolderRecord) => setData((d) => ({ ...d, folder })), []);
  return { ...data, active, loadFailed, load, setTask, setFolder };
}
