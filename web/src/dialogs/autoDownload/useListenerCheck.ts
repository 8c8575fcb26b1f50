// The dialog's live state: the clock that ages the extension's heartbeat, and
// the check of the loopback listener.
import { useEffect, useState } from "react";
import { getDownloaderState, getDownloaderStats } from "../../bridge/downloads";
import { healthResult, type HealthResult } from "../../downloads/downloads";

const nowSecs = () => Math.floor(Date.now() / 1000);

// The program's view of its listener and of the running download.
async function checkListener(port: number): Promise<HealthResult> {
  try {
    const [stats, task] = await Promise.all([getDownloaderStats(), getDownloaderState()]);
    return healthResult(stats?.listener_port || port, stats, task);
  } catch (e) {
    return healthResult(port, null, null, e);
  }
}

// The heartbeat's age moves on while the dialog is open.
export function useNow(open: boolean): number {
  const [now, setNow] = useState(nowSecs);
  useEffect(() => {
    if (!open) return;
    setNow(nowSecs());
    const timer = setInterval(() => setNow(nowSecs()), 1000);
    return () => clearInterval(timer);
  }, [open]);
  return now;
}

export function useListenerCheck(onHealthy?: () => void) {
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<HealthResult | null>(null);
  const check = async (port: number) => {
    setResult(null);
    setChecking(true);
    const r = await checkListener(port);
    setResult(r);
    setChecking(false);
    if (r.ok) onHealthy?.();
  };
  return { checking, result, check };
}
