// The downloader's records as the program answers them: an idle listener on
// its port with nothing done yet, and a download 40% in. Tests change only
// what they are about.
import type { DownloadTask, DownloaderStats } from "../bridge/records";

export const downloaderStats = (over: Partial<DownloaderStats> = {}): DownloaderStats => ({
  total_bytes_downloaded: 0,
  total_est_seconds_saved: 0,
  completed_count: 0,
  listener_port: 52140,
  listener_active: true,
  last_extension_ping: 0,
  ...over,
});

export const downloadTask = (over: Partial<DownloadTask> = {}): DownloadTask => ({
  id: "t1",
  url: "https://files.example/big.iso",
  filename: "big.iso",
  dest_path: "/home/me/Downloads/big.iso",
  total_bytes: 100,
  downloaded_bytes: 40,
  percent: 40,
  speed_bytes_per_sec: 2048,
  elapsed_secs: 3,
  eta_secs: 5,
  connections: 4,
  status: "downloading",
  error: null,
  segments: [],
  single_conn_speed_bps: 0,
  est_time_saved_secs: null,
  worker_logs: [],
  ...over,
});
