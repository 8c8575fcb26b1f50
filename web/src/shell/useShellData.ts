// The data every view shows, the refresh that reads it, and the plan kind
// the settings and the program report.
import { useCallback, useEffect, useRef, useState } from "react";
import { emit, invoke, listen } from "../bridge";
import { getDownloaderStats } from "../bridge/downloads";
import { getBroltConfig } from "../bridge/settings";
import { dismissOutageNotification } from "../bridge/usage";
import { effectListeners } from "./listeners";
import { runRefresh, type HeldData, type RefreshMemo, type RefreshSink } from "./refresh";
import type { ShellServices, SignedInUser } from "./services";
import { emptyData, type PutData, type ShellData } from "./shellTypes";
import { KEYS, readStored, writeStored } from "../storage/storage";

export const REFRESH_MS = 8_000;

// Sent by the window that saved a plan, with its label: the other window
// takes the new plan at once instead of at its next refresh.
export const PLAN_SAVED_EVENT = "quota-plan-saved";

export function useShellData(
  services: ShellServices,
  user: SignedInUser | null,
  label: () => string,
  now?: () => number,
) {
  const [data, setData] = useState<ShellData>(emptyData);
  const [refreshing, setRefreshing] = useState(false);
  const [broadbandMode, setBroadbandModeState] = useState(() => readStored(KEYS.broadbandMode) || "auto");
  const [nowSeconds, setNowSeconds] = useState(() => (now ? now() : Date.now() / 1000));

  // Held data for the refresh's comparisons; always what the views show.
  const held = useRef<HeldData>({ downloaderStats: null, shieldStatus: null, currentDownload: null });
  const memo = useRef<RefreshMemo>({});
  const userRef = useRef(user);
  userRef.current = user;
  const servicesRef = useRef(services);
  servicesRef.current = services;

  const put: PutData = useCallback((key, value) => {
    if (key === "downloaderStats" || key === "shieldStatus" || key === "currentDownload") {
      held.current = { ...held.current, [key]: value };
    }
    setData((d) => ({ ...d, [key]: value }));
  }, []);

  const setBroadbandMode = useCallback((mode: string, store: boolean) => {
    setBroadbandModeState(mode);
    if (store) writeStored(KEYS.broadbandMode, mode);
  }, []);

  const refreshRef = useRef<(showIndicator?: boolean) => Promise<void>>(async () => {});
  const refresh = useCallback(
    async (showIndicator = false) => {
      const sink: RefreshSink = {
        held: () => held.current,
        setRefreshing,
        setUsage: (v) => put("usage", v),
        setLatency: (v) => put("latency", v),
        setSpeed: (v) => put("speed", v),
        setQuota: (v) => put("quota", v),
        setPlan: (v) => put("plan", v),
        setBroadbandMode,
        setMeta: (v) => put("meta", v),
        setService: (v) => put("service", v),
        setOutage: (v) => put("outage", v),
        setStats: (v) => put("downloaderStats", v),
        setShield: (v) => put("shieldStatus", v),
        setDownload: (v) => put("currentDownload", v),
        setSyncedRow: (v) => put("syncedRow", v),
        setUsageError: (v) => setData((d) => (d.usageError === v ? d : { ...d, usageError: v })),
        setLatencyError: (v) => setData((d) => (d.latencyError === v ? d : { ...d, latencyError: v })),
        setSpeedError: (v) => setData((d) => (d.speedError === v ? d : { ...d, speedError: v })),
      };
      const s = servicesRef.current;
      await runRefresh(
        {
          invoke,
          backend: s.backend,
          user: userRef.current,
          memo: memo.current,
          sink,
          refreshAgain: () => void refreshRef.current(false),
          householdUsageSync: s.householdUsageSync?.bind(s),
        },
        showIndicator,
      );
      setNowSeconds(now ? now() : Date.now() / 1000);
    },
    [put, setBroadbandMode, now],
  );
  refreshRef.current = refresh;

  // At the start: the settings' plan kind; later the program's word on it.
  useEffect(() => {
    const listeners = effectListeners();
    listeners.keep(
      listen<string>("broadband-mode-changed", (e) => {
        if (typeof e.payload === "string" && e.payload) setBroadbandModeState(e.payload);
      }),
    );
    listeners.keep(
      listen<string>(PLAN_SAVED_EVENT, (e) => {
        if (e.payload !== label()) void refreshRef.current(false);
      }),
    );
    getBroltConfig().then(
      (config) => listeners.active() && config?.broadband_mode && setBroadbandModeState(config.broadband_mode),
      () => {},
    );
    return () => listeners.end();
  }, [label]);

  const planSaved = useCallback(() => {
    void refreshRef.current(false);
    emit(PLAN_SAVED_EVENT, label()).catch(() => {});
  }, [label]);

  const outageId = data.outage?.id;
  const dismissOutage = useCallback(async () => {
    if (outageId === undefined) return;
    try {
      await dismissOutageNotification(outageId);
      put("outage", null);
    } catch (e) {
      console.error("Failed to dismiss outage notification:", e);
    }
  }, [outageId, put]);

  const rereadDownloaderStats = useCallback(async () => {
    try {
      const stats = await getDownloaderStats();
      if (stats) put("downloaderStats", stats);
    } catch {
      // The dialog keeps what it shows.
    }
  }, [put]);

  return {
    data,
    setData,
    put,
    refresh,
    refreshRef,
    refreshing,
    broadbandMode,
    nowSeconds,
    dismissOutage,
    rereadDownloaderStats,
    planSaved,
  };
}

// The 8-second refresh, restarted when the suspension or the user changes.
export function useRefreshTimer(suspended: boolean, userId: string | null, refresh: (show?: boolean) => Promise<void>) {
  useEffect(() => {
    if (suspended) return;
    void refresh(false);
    const timer = setInterval(() => void refresh(false), REFRESH_MS);
    return () => clearInterval(timer);
  }, [suspended, userId, refresh]);
}
