// What the widget asks the program for itself (the current download and
// the shield) and how it opens the dashboard.
import { useEffect, useState } from "react";
import { inDesktopShell, listen } from "../../bridge";
import { getDownloaderState } from "../../bridge/downloads";
import { openDashboardWindow } from "../../bridge/program";
import type { DownloadTask, ShieldProbeResult, ShieldStatus } from "../../bridge/records";
import { getShieldAddonStatus, testShieldProbe } from "../../bridge/shield";
import { effectListeners } from "../../shell/listeners";

export const DOWNLOAD_POLL_MS = 2_500;

export function openDashboard(tab: string) {
  openDashboardWindow(tab).catch((e) => console.error("Failed to open dashboard:", e));
}

// The current download: asked now and every 2.5 s, and replaced by every
// progress event. Failures keep the last value.
export function useCurrentDownload(): DownloadTask | null {
  const [task, setTask] = useState<DownloadTask | null>(null);
  useEffect(() => {
    if (!inDesktopShell()) return;
    const listeners = effectListeners();
    const read = () =>
      getDownloaderState().then(
        (t) => listeners.active() && t && setTask(t),
        () => {},
      );
    void read();
    const timer = setInterval(read, DOWNLOAD_POLL_MS);
    listeners.keep(
      listen<DownloadTask>("downloader-progress", (e) => listeners.active() && e.payload && setTask(e.payload)),
    );
    return () => {
      clearInterval(timer);
      listeners.end();
    };
  }, []);
  return task;
}

// The shield and, when it runs, what it reaches: at mount and at the start
// and end of each manual refresh.
export function useShield(refreshing: boolean): { shield: ShieldStatus | null; probes: ShieldProbeResult[] | null } {
  const [shield, setShield] = useState<ShieldStatus | null>(null);
  const [probes, setProbes] = useState<ShieldProbeResult[] | null>(null);
  useEffect(() => {
    if (!inDesktopShell()) return;
    let active = true;
    getShieldAddonStatus().then(
      (s) => {
        if (!active || !s) return;
        setShield(s);
        if (s.installed && s.running) {
          testShieldProbe().then(
            (p) => active && Array.isArray(p) && setProbes(p),
            () => {},
          );
        }
      },
      () => {},
    );
    return () => {
      active = false;
    };
  }, [refreshing]);
  return { shield, probes };
}
