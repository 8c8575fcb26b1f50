// The shield tab's state and actions: the 4-second status poll, the
// remembered status, every control of the add-on, and the DPI telemetry.
import { useCallback, useEffect, useRef, useState } from "react";
import { submitDpiTelemetry } from "../../backend/telemetry";
import type { ShieldAutotuneResult, ShieldProbeResult, ShieldStatus } from "../../bridge/records";
import {
  autotuneShieldAddon,
  getShieldAddonStatus,
  getShieldAutostartStatus,
  installShieldAddon,
  openShieldFolder,
  restartShieldAddon,
  setShieldAutostart,
  setShieldWatchdog,
  startShieldAddon,
  stopShieldAddon,
  switchShieldProfile,
  testShieldProbe,
} from "../../bridge/shield";
import {
  ACTION_NOTICE_MS,
  FIRST_PROFILE,
  POLL_MS,
  SETTING_NOTICE_MS,
  allBlocked,
  failureText,
  readStoredStatus,
  storeStatus,
} from "./shieldModel";

export const BLOCKED_NOTICE =
  'Connection blocked by your internet provider. Recommended: Click "Find Best Connection" to fix it.';

export interface ShieldTabState {
  status: ShieldStatus;
  loading: boolean;
  busy: boolean;
  testing: boolean;
  installing: boolean;
  selectedProfile: string;
  probeResults: ShieldProbeResult[] | null;
  autotuning: boolean;
  autotuneResult: ShieldAutotuneResult | null;
  blockedNotice: string | null;
  autostart: boolean;
  autostartBusy: boolean;
  watchdogBusy: boolean;
  notice: string | null;
}

export interface ShieldActions {
  toggleShield(): Promise<void>;
  reconnect(): Promise<void>;
  toggleAutostart(): Promise<void>;
  toggleWatchdog(): Promise<void>;
  chooseProfile(id: string): Promise<void>;
  checkReachability(): Promise<void>;
  findBestConnection(): Promise<void>;
  install(): Promise<boolean>;
  openFolder(): Promise<void>;
}

const documentHidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

export function useShield(): ShieldTabState & ShieldActions {
  const [status, setStatus] = useState<ShieldStatus>(readStoredStatus);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [testing, setTesting] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [selectedProfile, setSelectedProfile] = useState(FIRST_PROFILE);
  const [probeResults, setProbeResults] = useState<ShieldProbeResult[] | null>(null);
  const [autotuning, setAutotuning] = useState(false);
  const [autotuneResult, setAutotuneResult] = useState<ShieldAutotuneResult | null>(null);
  const [blockedNotice, setBlockedNotice] = useState<string | null>(null);
  const [autostart, setAutostart] = useState(false);
  const [autostartBusy, setAutostartBusy] = useState(false);
  const [watchdogBusy, setWatchdogBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);

  const mounted = useRef(true);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const statusRef = useRef(status);
  statusRef.current = status;
  const selectedRef = useRef(selectedProfile);
  selectedRef.current = selectedProfile;

  // The add-on's profile is taken when it changes, so a poll that repeats it
  // does not undo a profile the user picked for the next start. A read without
  // a profile (the add-on stopped or slow to answer) changes nothing.
  const lastActiveProfile = useRef<string | null>(null);
  const take = useCallback((next: ShieldStatus | null | undefined) => {
    if (!next || !mounted.current) return;
    setStatus(next);
    storeStatus(next);
    if (next.active_profile && next.active_profile !== lastActiveProfile.current) {
      setSelectedProfile(next.active_profile);
      selectedRef.current = next.active_profile;
      lastActiveProfile.current = next.active_profile;
    }
  }, []);

  const showNotice = useCallback((text: string, ms: number) => {
    clearTimeout(noticeTimer.current);
    setNotice(text);
    noticeTimer.current = setTimeout(() => mounted.current && setNotice(null), ms);
  }, []);

  const poll = useCallback(async () => {
    try {
      take(await getShieldAddonStatus());
    } catch (e) {
      console.error("Failed to get shield addon status:", e);
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, [take]);

  const readAutostart = useCallback(async () => {
    try {
      const on = await getShieldAutostartStatus();
      if (mounted.current) setAutostart(on === true);
    } catch (e) {
      console.error("Failed to get shield autostart status:", e);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void poll();
    void readAutostart();
    const timer = setInterval(() => {
      if (!documentHidden()) void poll();
    }, POLL_MS);
    return () => {
      mounted.current = false;
      clearInterval(timer);
      clearTimeout(noticeTimer.current);
    };
  }, [poll, readAutostart]);

  // The backend hears that the shield works; the submitter keeps 12 hours
  // between accepted reports.
  const { running, isp_detected: isp, country_detected: country, active_profile: profile } = status;
  useEffect(() => {
    if (loading || !running || !isp) return;
    void submitDpiTelemetry({
      isp,
      country: country || "EG",
      technique: profile || "split_sni",
      status: "bypassed",
      source: "desktop_app",
    });
  }, [loading, running, isp, country, profile]);

  const toggleShield = useCallback(async () => {
    setBusy(true);
    setBlockedNotice(null);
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
  }, [poll, showNotice, take]);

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
  }, [poll, showNotice, take]);

  const autostartRef = useRef(autostart);
  autostartRef.current = autostart;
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
  }, [readAutostart, showNotice]);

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
  }, [poll, showNotice, take]);

  // A stopped shield only remembers the choice for its next start.
  const chooseProfile = useCallback(
    async (id: string) => {
      setSelectedProfile(id);
      selectedRef.current = id;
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
    [take],
  );

  const checkReachability = useCallback(async () => {
    setTesting(true);
    try {
      const results = (await testShieldProbe()) ?? [];
      if (!mounted.current) return;
      setProbeResults(results);
      setBlockedNotice(allBlocked(results) && statusRef.current.running ? BLOCKED_NOTICE : null);
    } catch (e) {
      console.error("Probe test error:", e);
    } finally {
      if (mounted.current) setTesting(false);
    }
  }, []);

  const findBestConnection = useCallback(async () => {
    setAutotuning(true);
    setAutotuneResult(null);
    setBlockedNotice(null);
    try {
      const result = await autotuneShieldAddon();
      if (mounted.current && result) {
        setAutotuneResult(result);
        setSelectedProfile(result.best_profile_id);
        if (result.active_status) take(result.active_status);
        const best = result.candidate_scores.find((c) => c.profile_id === result.best_profile_id);
        if (best) setProbeResults(best.probes);
      }
    } catch (e) {
      console.error("Auto-tune failed:", e);
      window.alert(`Auto-tune failed: ${failureText(e)}`);
    } finally {
      if (mounted.current) setAutotuning(false);
      void poll();
    }
  }, [poll, take]);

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
  }, [poll, take]);

  const openFolder = useCallback(async () => {
    try {
      await openShieldFolder();
    } catch (e) {
      console.error("Open folder error:", e);
    }
  }, []);

  return {
    status,
    loading,
    busy,
    testing,
    installing,
    selectedProfile,
    probeResults,
    autotuning,
    autotuneResult,
    blockedNotice,
    autostart,
    autostartBusy,
    watchdogBusy,
    notice,
    toggleShield,
    reconnect,
    toggleAutostart,
    toggleWatchdog,
    chooseProfile,
    checkReachability,
    findBestConnection,
    install,
    openFolder,
  };
}

export type ShieldState = ShieldTabState & ShieldActions;
