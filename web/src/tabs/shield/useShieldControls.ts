// The add-on's controls: turning it on and off, reconnecting, the profile,
// the install, the watchdog and start-on-boot settings, and the short notice
// each one leaves.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import {
  getShieldAutostartStatus,
  installShieldAddon,
  openShieldFolder,
  restartShieldAddon,
  setShieldAutostart,
  setShieldWatchdog,
  startShieldAddon,
  stopShieldAddon,
  switchShieldProfile,
} from "../../bridge/shield";
import { ACTION_NOTICE_MS, SETTING_NOTICE_MS, failureText } from "./shieldModel";
import type { ShieldCore } from "./useShieldStatus";

export type ShowNotice = (text: string, ms: number) => void;

export function useNotice(mounted: MutableRefObject<boolean>) {
  const [notice, setNotice] = useState<string | null>(null);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const showNotice = useCallback(
    (text: string, ms: number) => {
      clearTimeout(noticeTimer.current);
      setNotice(text);
      noticeTimer.current = setTimeout(() => mounted.current && setNotice(null), ms);
    },
    [mounted],
  );

  useEffect(() => () => clearTimeout(noticeTimer.current), []);

  return { notice, showNotice };
}

// On, off, reconnect, profile and install all hold the same busy flags and
// end with a fresh read of the status.
export function usePowerControls(
  core: ShieldCore,
  select: (id: string) => void,
  showNotice: ShowNotice,
  clearBlocked: () => void,
) {
  const { mounted, statusRef, selectedRef, take, poll } = core;
  const [busy, setBusy] = useState(false);
  const [installing, setInstalling] = useState(false);

  const toggleShield = useCallback(async () => {
    setBusy(true);
    clearBlocked();
    try {
      if (statusRef.current.running) {
        take(await stopShieldAddon());
        showNotice("Shield is now Off.", ACTION_NOTICE_MS);
      } else {
        take(await startShieldAddon(selectedRef.current));
        showNotice("Shield Activated — Discord & games unblocked.", ACTION_NOTICE_MS);
      }
    } catch (e) {
      console.error("Failed to toggle shield:", e);
      window.alert(`Shield toggle failed: ${failureText(e)}`);
    } finally {
      if (mounted.current) setBusy(false);
      void poll();
    }
  }, [mounted, statusRef, selectedRef, take, poll, showNotice, clearBlocked]);

  const reconnect = useCallback(async () => {
    setBusy(true);
    try {
      take(await restartShieldAddon());
      showNotice("Shield Reconnected — connection filters refreshed.", ACTION_NOTICE_MS);
    } catch (e) {
      console.error("Failed to restart shield:", e);
      window.alert(`Restart failed: ${failureText(e)}`);
    } finally {
      if (mounted.current) setBusy(false);
      void poll();
    }
  }, [mounted, take, poll, showNotice]);

  // A stopped shield only remembers the choice for its next start.
  const chooseProfile = useCallback(
    async (id: string) => {
      select(id);
      if (!statusRef.current.running) return;
      setBusy(true);
      try {
        take(await switchShieldProfile(id));
      } catch (e) {
        console.error("Profile switch error:", e);
      } finally {
        if (mounted.current) setBusy(false);
      }
    },
    [mounted, statusRef, take, select],
  );

  const install = useCallback(async () => {
    setInstalling(true);
    let done = false;
    try {
      take(await installShieldAddon());
      done = true;
    } catch (e) {
      console.error("Installation failed:", e);
      window.alert(`Installation failed: ${failureText(e)}`);
    } finally {
      if (mounted.current) setInstalling(false);
      void poll();
    }
    return done;
  }, [mounted, take, poll]);

  const openFolder = useCallback(async () => {
    try {
      await openShieldFolder();
    } catch (e) {
      console.error("Open folder error:", e);
    }
  }, []);

  return { busy, installing, toggleShield, reconnect, chooseProfile, install, openFolder };
}

export function useWatchdog(core: ShieldCore, showNotice: ShowNotice) {
  const { mounted, statusRef, take, poll } = core;
  const [watchdogBusy, setWatchdogBusy] = useState(false);

  const toggleWatchdog = useCallback(async () => {
    const wanted = !statusRef.current.watchdog_enabled;
    setWatchdogBusy(true);
    try {
      take(await setShieldWatchdog(wanted));
      showNotice(
        wanted
          ? "Auto-Healing Watchdog is ON — connection stalls will be fixed automatically."
          : "Auto-Healing Watchdog is OFF.",
        SETTING_NOTICE_MS,
      );
    } catch (e) {
      console.error("Failed to toggle watchdog:", e);
      window.alert(`Failed to update watchdog: ${failureText(e)}`);
    } finally {
      if (mounted.current) setWatchdogBusy(false);
      void poll();
    }
  }, [mounted, statusRef, take, poll, showNotice]);

  return { watchdogBusy, toggleWatchdog };
}

// Start on boot is the program's own setting, read once on opening and again
// after each change; the switch moves at once and moves back on a failure.
export function useAutostart(core: ShieldCore, showNotice: ShowNotice) {
  const { mounted, selectedRef } = core;
  const [autostart, setAutostart] = useState(false);
  const [autostartBusy, setAutostartBusy] = useState(false);
  const autostartRef = useRef(autostart);
  autostartRef.current = autostart;

  const readAutostart = useCallback(async () => {
    try {
      const on = await getShieldAutostartStatus();
      if (mounted.current) setAutostart(on === true);
    } catch (e) {
      console.error("Failed to get shield autostart status:", e);
    }
  }, [mounted]);

  useEffect(() => {
    void readAutostart();
  }, [readAutostart]);

  const toggleAutostart = useCallback(async () => {
    const before = autostartRef.current;
    const wanted = !before;
    setAutostart(wanted);
    setAutostartBusy(true);
    try {
      const on = await setShieldAutostart(wanted, selectedRef.current);
      const flag = Boolean(on);
      if (mounted.current) setAutostart(flag);
      showNotice(
        flag ? "Start on Boot is ON — Shield turns on automatically when Windows starts." : "Start on Boot is OFF.",
        SETTING_NOTICE_MS,
      );
    } catch (e) {
      console.error("Failed to toggle autostart:", e);
      if (mounted.current) setAutostart(before);
      window.alert(`Failed to toggle autostart: ${failureText(e)}`);
    } finally {
      if (mounted.current) setAutostartBusy(false);
      void readAutostart();
    }
  }, [mounted, selectedRef, readAutostart, showNotice]);

  return { autostart, autostartBusy, toggleAutostart };
}
