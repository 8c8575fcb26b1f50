// The downloader's rules, shared by the downloads tab and the auto-downloader
// dialog: the automatic connection count, how durations, folders and file
// kinds read, and the state of the browser extension's bridge.
import type { DownloaderStats, DownloadTask } from "../bridge/records";
import { rawText, revealControls, type Foreign } from "../text/bidi";

export const CONNECTION_CHOICES = [1, 2, 4, 6, 8] as const;
export type ConnectionChoice = "auto" | (typeof CONNECTION_CHOICES)[number];

const SMALL_FILE = 10 * 1024 * 1024;

const known = (v: number | null | undefined): v is number => typeof v === "number" && Number.isFinite(v);

// Connections for "auto", from the latest ping (ms), the latest download
// speed (Mbit/s) and the file's size when known; the first rule that holds
// decides, and a missing value takes no part.
export function autoConnectionCount(ping: number | null, speedMbps: number | null, size: number | null): number {
  if (known(size) && size > 0 && size < SMALL_FILE) return 2;
  if (known(ping) && ping >= 80) return 8;
  if (known(speedMbps) && speedMbps >= 70) return 6;
  if (known(speedMbps) && speedMbps > 0 && speedMbps < 15) return 2;
  if (known(ping) && ping >= 45) return 6;
  return 4;
}

export function connectionsToSend(choice: ConnectionChoice, auto: number): number {
  return choice === "auto" ? auto : choice;
}

// Elapsed time, time left and time saved: "—", "640ms", "12.5s" or "1m 15s".
export function formatDuration(secs: number | null | undefined): string {
  if (!known(secs) || secs <= 0) return "—";
  if (secs < 1) return `${Math.round(secs * 1000)}ms`;
  if (secs < 60) return `${secs.toFixed(1)}s`;
  return `${Math.floor(secs / 60)}m ${Math.floor(secs % 60)}s`;
}

// The folder that holds a file, from a path written with either separator.
export function folderOfPath(path: Foreign | null | undefined): Foreign {
  const text = rawText(path) ?? "";
  if (text.trim() === "") return "Downloads";
  const trimmed = text.replace(/[\\/]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("\\"), trimmed.lastIndexOf("/"));
  if (cut > 0) return trimmed.slice(0, cut);
  return trimmed || "Downloads";
}

export type FileKind =
  "archive" | "executable" | "disk" | "video" | "audio" | "document" | "image" | "binary" | "other";

const KINDS: Array<[FileKind, string, string[]]> = [
  ["archive", "Archive", ["zip", "rar", "7z", "tar", "gz", "bz2", "xz", "tgz"]],
  ["executable", "Executable", ["exe", "msi", "bat", "cmd", "appimage", "deb", "rpm"]],
  ["disk", "Disk Image", ["iso", "img", "vmdk"]],
  ["video", "Video", ["mp4", "mkv", "avi", "mov", "wmv", "webm", "flv", "m4v"]],
  ["audio", "Audio", ["mp3", "wav", "flac", "aac", "ogg", "m4a"]],
  ["document", "Document", ["pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "csv"]],
  ["image", "Image", ["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico"]],
  ["binary", "Binary Data", ["bin", "dat", "raw"]],
];

export interface FileKindInfo {
  kind: FileKind;
  ext: string; // shown in capitals; "FILE" without an extension
  label: string;
}

export function fileKind(name: Foreign | null | undefined): FileKindInfo {
  const n = rawText(name) ?? "";
  const dot = n.lastIndexOf(".");
  if (dot < 0) return { kind: "other", ext: "FILE", label: "File" };
  // Shown as it is read: a control after the dot is no part of a known kind.
  const ext = revealControls(n.slice(dot + 1)).toLowerCase();
  for (const [kind, label, exts] of KINDS) {
    if (exts.includes(ext)) return { kind, ext: ext.toUpperCase(), label };
  }
  return { kind: "other", ext: ext.toUpperCase(), label: `${ext.toUpperCase()} File` };
}

export const isActiveStatus = (status: string | null | undefined) => status === "downloading" || status === "probing";

// Statuses that give the task card.
const CARD_STATUSES = ["downloading", "probing", "completed", "failed", "declined", "cancelled"];
export const showsCard = (task: DownloadTask | null): task is DownloadTask =>
  task !== null && CARD_STATUSES.includes(task.status);

// Reloads every 2 s while a download is probing or running, else every 6 s.
export const pollInterval = (active: boolean) => (active ? 2000 : 6000);

const EXTENSION_ALIVE_SECS = 300;

export function extensionAlive(stats: DownloaderStats | null, nowSecs: number): boolean {
  const ping = stats?.last_extension_ping ?? 0;
  return ping > 0 && nowSecs - ping < EXTENSION_ALIVE_SECS;
}

export const listenerPort = (stats: DownloaderStats | null) => stats?.listener_port || 52140;

// How long ago the extension last called: "Never", "42s ago", "5m ago", "3h ago".
export function heartbeatAge(lastPing: number | null | undefined, nowSecs: number): string {
  if (!known(lastPing) || lastPing <= 0) return "Never";
  const age = Math.max(0, Math.floor(nowSecs - lastPing));
  if (age < 60) return `${age}s ago`;
  if (age < 3600) return `${Math.floor(age / 60)}m ago`;
  return `${Math.floor(age / 3600)}h ago`;
}

export type BridgeState = "active" | "listening" | "offline";

export function bridgeState(stats: DownloaderStats | null, nowSecs: number): BridgeState {
  if (extensionAlive(stats, nowSecs)) return "active";
  return stats?.listener_active ? "listening" : "offline";
}

export interface HealthResult {
  ok: boolean;
  message: string;
}

// The listener check, answered by the program's own view of its listener:
// the pages never talk to the hand-off server themselves.
export function healthResult(
  port: number,
  stats: DownloaderStats | null,
  task: DownloadTask | null,
  error?: unknown,
): HealthResult {
  if (error !== undefined) {
    const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
    return { ok: false, message: `Bridge unreachable on port ${port}: ${text || "Connection refused"}` };
  }
  if (!stats?.listener_active) {
    return { ok: false, message: `Bridge unreachable on port ${port}: Connection refused` };
  }
  const active = isActiveStatus(task?.status) ? 1 : 0;
  return { ok: true, message: `Local bridge is healthy on port ${port}! (Active: ${active} downloads)` };
}

// A value of a reveal button: the item's path, else its file name, else "".
export const revealTarget = (path?: Foreign | null, name?: Foreign | null): Foreign => path || name || "";
