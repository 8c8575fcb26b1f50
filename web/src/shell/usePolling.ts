// The slower reads beside the refresh: the optimizer audit while the
// overview is open, and the beta checklist's sync in beta mode.
import { useEffect } from "react";
import { getOptimizerAudit } from "../bridge/network";
import type { ShellServices } from "./services";
import type { PutData } from "./shellTypes";

export const AUDIT_MS = 60_000;
export const BETA_SYNC_MS = 25_000;

export function useAuditPolling(suspended: boolean, activeTab: string, put: PutData) {
  useEffect(() => {
    if (suspended || activeTab !== "overview") return;
    let active = true;
    const read = () =>
      getOptimizerAudit().then(
        (audit) => active && audit && put("audit", audit),
        () => {},
      );
    void read();
    const timer = setInterval(read, AUDIT_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [suspended, activeTab, put]);
}

// Restarted whenever the window's state or the user changes.
export function useBetaSync(
  services: ShellServices,
  betaMode: boolean,
  window: { suspended: boolean; autoSuspend: boolean; visible: boolean },
  userId: string | null,
) {
  const { suspended, autoSuspend, visible } = window;
  useEffect(() => {
    const sync = services.betaSync;
    if (!betaMode || suspended || !sync) return;
    const run = () => void sync.call(services).catch(() => {});
    run();
    const timer = setInterval(run, BETA_SYNC_MS);
    return () => clearInterval(timer);
  }, [betaMode, suspended, userId, autoSuspend, visible, services]);
}
