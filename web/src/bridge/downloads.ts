// The segmented downloader's commands.
import { invoke, type Invoke } from ".";
import type { DownloadFolder, DownloadHistoryEntry, DownloadTask, DownloaderStats, UrlProbeResult } from "./records";
import type { Foreign } from "../text/bidi";

// Over another transport for code that takes one in its tests.
export function downloadCommands(call: Invoke = invoke) {
  return {
    getDownloaderState(): Promise<DownloadTask | null> {
      return call("get_downloader_state");
    },
    getDownloaderStats(): Promise<DownloaderStats> {
      return call("get_downloader_stats");
    },
    getDownloaderHistory(): Promise<DownloadHistoryEntry[]> {
      return call("get_downloader_history");
    },
    getDownloadDirectory(): Promise<DownloadFolder> {
      return call("get_download_directory");
    },
    pickDownloadDirectory(): Promise<DownloadFolder | null> {
      return call("pick_download_directory");
    },
    probeDownloadUrl(url: string): Promise<UrlProbeResult> {
      return call("probe_download_url", { url });
    },
    // Without a file name the program derives one; without a count it chooses.
    startSegmentedDownload(url: string, filename: string | null, connections: number | null): Promise<DownloadTask> {
      return call("start_segmented_download", { url, filename, connections });
    },
    cancelSegmentedDownload(): Promise<null> {
      return call("cancel_segmented_download");
    },
    clearDownloaderState(): Promise<null> {
      return call("clear_downloader_state");
    },
    showItemInFolder(path: Foreign): Promise<null> {
      return call("show_item_in_folder", { path });
    },
  };
}

export const {
  getDownloaderState,
  getDownloaderStats,
  getDownloaderHistory,
  getDownloadDirectory,
  pickDownloadDirectory,
  probeDownloadUrl,
  startSegmentedDownload,
  cancelSegmentedDownload,
  clearDownloaderState,
  showItemInFolder,
} = downloadCommands();
