import { describe, expect, it } from "vitest";
import type { DownloaderStats, DownloadTask } from "../bridge/records";
import {
  autoConnectionCount,
  bridgeState,
  connectionsToSend,
  extensionAlive,
  fileKind,
  folderOfPath,
  formatDuration,
  healthResult,
  heartbeatAge,
} from "./downloads";

const stats = (over: Partial<DownloaderStats> = {}): DownloaderStats => ({
  total_bytes_downloaded: 0,
  total_est_seconds_saved: 0,
  completed_count: 0,
  listener_port: 52141,
  listener_active: true,
  last_extension_ping: 0,
  ...over,
});

describe("automatic connection count", () => {
  it.each([
    // ping ms, speed Mbit/s, size bytes, count
    [null, null, null, 4],
    [80, 100, null, 8],
    [79, 100, null, 6],
    [50, 10, null, 2],
    [50, 20, null, 6],
    [30, 20, null, 4],
    [200, 100, 10_485_759, 2],
    [200, 100, 10_485_760, 8],
    [30, 20, 0, 4],
    [null, 0, null, 4],
    [null, 14.9, null, 2],
    [null, 70, null, 6],
    [45, null, null, 6],
  ])("ping %s, speed %s, size %s: %s", (ping, speed, size, count) => {
    expect(autoConnectionCount(ping, speed, size)).toBe(count);
  });

  it("sends the chosen count over the automatic one", () => {
    expect(connectionsToSend(1, 8)).toBe(1);
    expect(connectionsToSend("auto", 8)).toBe(8);
  });
});

describe("durations", () => {
  it.each([
    [null, "—"],
    [Number.NaN, "—"],
    [0, "—"],
    [-3, "—"],
    [0.25, "250ms"],
    [12.34, "12.3s"],
    [59.9, "59.9s"],
    [60, "1m 0s"],
    [75.4, "1m 15s"],
    [3725, "62m 5s"],
  ])("%s s reads %s", (secs, text) => {
    expect(formatDuration(secs)).toBe(text);
  });
});

describe("folder of a path", () => {
  it.each([
    ["", "Downloads"],
    ["   ", "Downloads"],
    ["C:\\Users\\me\\Downloads\\a.iso", "C:\\Users\\me\\Downloads"],
    ["C:\\Users\\me\\Downloads\\", "C:\\Users\\me"],
    ["/home/me/Downloads/a.iso", "/home/me/Downloads"],
    ["/a.iso", "/a.iso"],
    ["a.iso", "a.iso"],
    ["//", "Downloads"],
  ])("%j is in %j", (path, folder) => {
    expect(folderOfPath(path)).toBe(folder);
  });
});

describe("file kinds", () => {
  it.each([
    ["movie.MKV", "MKV", "Video", "video"],
    ["README", "FILE", "File", "other"],
    ["backup.tar.gz", "GZ", "Archive", "archive"],
    ["setup.AppImage", "APPIMAGE", "Executable", "executable"],
    ["disk.vmdk", "VMDK", "Disk Image", "disk"],
    ["song.m4a", "M4A", "Audio", "audio"],
    ["sheet.csv", "CSV", "Document", "document"],
    ["icon.ico", "ICO", "Image", "image"],
    ["blob.raw", "RAW", "Binary Data", "binary"],
    ["model.gguf", "GGUF", "GGUF File", "other"],
  ])("%s: %s %s", (name, ext, label, kind) => {
    expect(fileKind(name)).toEqual({ ext, label, kind });
  });
});

describe("the extension's bridge", () => {
  const now = 1_800_000_000;
  it("counts the extension alive for less than 300 s after its last call", () => {
    expect(extensionAlive(stats({ last_extension_ping: now - 299 }), now)).toBe(true);
    expect(extensionAlive(stats({ last_extension_ping: now - 300 }), now)).toBe(false);
    expect(extensionAlive(stats({ last_extension_ping: 0 }), now)).toBe(false);
    expect(extensionAlive(null, now)).toBe(false);
  });

  it("names the state by the first that holds", () => {
    expect(bridgeState(stats({ last_extension_ping: now - 10, listener_active: false }), now)).toBe("active");
    expect(bridgeState(stats({ last_extension_ping: now - 400 }), now)).toBe("listening");
    expect(bridgeState(stats({ listener_active: false }), now)).toBe("offline");
    expect(bridgeState(null, now)).toBe("offline");
  });

  it.each([
    [0, "Never"],
    [-5, "Never"],
    [now + 30, "0s ago"],
    [now - 59, "59s ago"],
    [now - 60, "1m ago"],
    [now - 3599, "59m ago"],
    [now - 7300, "2h ago"],
  ])("heartbeat at %s reads %s", (ping, text) => {
    expect(heartbeatAge(ping, now)).toBe(text);
  });

  it("reports the listener's health from the program's answers", () => {
    const running = { status: "downloading" } as DownloadTask;
    expect(healthResult(52141, stats(), running)).toEqual({
      ok: true,
      message: "Local bridge is healthy on port 52141! (Active: 1 downloads)",
    });
    expect(healthResult(52141, stats(), { status: "completed" } as DownloadTask).message).toContain(
      "(Active: 0 downloads)",
    );
    expect(healthResult(52140, stats({ listener_active: false }), null)).toEqual({
      ok: false,
      message: "Bridge unreachable on port 52140: Connection refused",
    });
    expect(healthResult(52140, null, null, "The desktop program ended")).toEqual({
      ok: false,
      message: "Bridge unreachable on port 52140: The desktop program ended",
    });
  });
});
