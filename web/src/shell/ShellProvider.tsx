// The frame's shared state, one copy per window: the data every view shows,
// its 8-second refresh, the start sequence, visibility and auto-suspend, the
// update check, the manual speed test and the dialogs' flags.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  currentWindow,
  inDesktopShell,
  invoke as bridgeInvoke,
  listen,
  onOwnVisibilityChange,
  ownWindowShown,
  windowLabel,
} from "../bridge";
import type {
  BenchmarkResult,
  ConnectionMeta,
  DownloadTask,
  DownloaderStats,
  OptimizerAudit,
  OutageNotification,
  PingSample,
  QuotaAndPauseStatus,
  ServiceStatus,
  ShieldStatus,
  SpeedTestRecord,
  UpdateInfo,
  UsageTotals,
} from "../bridge/records";
import { getDownloaderStats } from "../bridge/downloads";
import { getOptimizerAudit, triggerManualSpeedTest } from "../bridge/network";
import {
  checkForAppUpdates,
  getAppVersion,
  getTestModeStatus,
  hideWindow,
  minimizeWindow as minimizeByCommand,
  openDashboardWindow,
  stageVerifiedUpdate,
} from "../bridge/program";
import { getBetaConsentStatus, getBroltConfig, saveLocationAndIsp } from "../bridge/settings";
import { dismissOutageNotification } from "../bridge/usage";
import { syncTimeFormat } from "../format/time";
import { holdJoinCode, JOIN_EVENT } from "../household/joinLink";
import { deriveValues, isPlaceholder, type Derived } from "./derived";
import { runRefresh, type HeldData, type Invoke, type RefreshMemo, type RefreshSink } from "./refresh";
import type { IspAccountRow, QuotaPolicy, ShellServices, SignedInUser } from "./services";
import { KEYS, readStored, writeStored } from "./storage";
import { documentShown, initialVisibility, readPageQuery, resolveLabel, type PageQuery } from "./windowIdentity";

export const REFRESH_MS = 8_000;
export const UPDATE_CHECK_MS = 1_800_000;
export const FAST_UPDATE_CHECK_MS = 5_000;
export const AUDIT_MS = 60_000;
export const BETA_SYNC_MS = 25_000;

export interface ShellData {
  usage: UsageTotals | null;
  latency: PingSample[];
  speed: SpeedTestRecord[];
  quota: QuotaAndPauseStatus | null;
  service: ServiceStatus | null;
  outage: OutageNotification | null;
  meta: ConnectionMeta | null;
  downloaderStats: DownloaderStats | null;
  shieldStatus: ShieldStatus | null;
  currentDownload: DownloadTask | null;
  syncedRow: IspAccountRow | null;
  audit: OptimizerAudit | null;
  lastManualResult: BenchmarkResult | null;
}

const emptyData: ShellData = {
  usage: null,
  latency: [],
  speed: [],
  quota: null,
  service: null,
  outage: null,
  meta: null,
  downloaderStats: null,
  shieldStatus: null,
  currentDownload: null,
  syncedRow: null,
  audit: null,
  lastManualResult: null,
};

// Dialogs stack from this layer up; the testing agreement lies above them all.
const DIALOG_LAYER = 50;

export type DialogName = "auth" | "accountMenu" | "beta" | "consent" | "autoDownload" | "quotaSetup";

export interface Shell {
  query: PageQuery;
  label: string;
  isDashboard: boolean;
  betaMode: boolean;
  activeTab: string;
  setActiveTab(tab: string): void;
  data: ShellData;
  derived: Derived;
  user: SignedInUser | null;
  services: ShellServices;
  version: string | null; // null until the program has told it
  update: UpdateInfo | null;
  recentlyUpdated: boolean;
  updateBannerDismissed: boolean;
  recentBannerDismissed: boolean;
  staging: boolean;
  broadbandMode: string;
  policy: QuotaPolicy | null;
  visible: boolean;
  autoSuspend: boolean;
  suspended: boolean;
  refreshing: boolean;
  manualTestRunning: boolean;
  manualTestRanHere: boolean;
  usageFilter: string;
  setUsageFilter(filter: string): void;
  dialogs: Record<DialogName, boolean>;
  openDialog(name: DialogName): void;
  closeDialog(name: DialogName): void;
  // The stacking layer of a dialog: the one opened last lies on top.
  dialogLayer(name: DialogName): number;
  refresh(showIndicator?: boolean): Promise<void>;
  runSpeedTest(): Promise<void>;
  dismissOutage(): Promise<void>;
  checkForUpdates(): Promise<void>;
  applyUpdate(): Promise<void>;
  dismissUpdateBanner(): void;
  dismissRecentBanner(): void;
  rereadDownloaderStats(): Promise<void>;
  minimizeWindow(): Promise<void>;
  closeToTray(): Promise<void>;
}

const ShellContext = createContext<Shell | null>(null);

export function useShell(): Shell {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error("useShell outside the shell provider");
  return shell;
}

function readAutoSuspend(): boolean {
  return readStored(KEYS.autoSuspend) !== "false";
}

function applyLowResourceMode() {
  document.body.classList.toggle("low-resource-mode", readStored(KEYS.lowResource) === "true");
}

function firstPolicy(services: ShellServices): QuotaPolicy | null {
  const code = readStored(KEYS.countryCode);
  const isp = readStored(KEYS.isp);
  const as = readStored(KEYS.as);
  const org = readStored(KEYS.org);
  if (code === null && isp === null && as === null && org === null) return null;
  try {
    return services.resolveQuotaPolicy(code ?? "", isp ?? "", as ?? "", org ?? "");
  } catch {
    return null;
  }
}

// Commands reach the program only inside the desktop shell.
const invoke: Invoke = (cmd, args) => bridgeInvoke(cmd, args);

export interface ShellProviderProps {
  services: ShellServices;
  children: ReactNode;
  // The page address's query; the window's own by default.
  search?: string;
  // Unix seconds, for the extension-live check.
  now?: () => number;
}

export function ShellProvider({ services, children, search, now }: ShellProviderProps) {
  const query = useMemo(() => readPageQuery(search ?? window.location.search), [search]);
  const [label, setLabel] = useState(() => resolveLabel(query, windowLabel()));
  const labelRef = useRef(label);
  labelRef.current = label;
  const [activeTab, setActiveTabState] = useState(query.tab);
  const [data, setData] = useState<ShellData>(emptyData);
  const [user, setUser] = useState<SignedInUser | null>(() => services.auth.current());
  const [version, setVersion] = useState<string | null>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [recentlyUpdated, setRecentlyUpdated] = useState(false);
  const [updateBannerDismissed, setUpdateBannerDismissed] = useState(false);
  const [recentBannerDismissed, setRecentBannerDismissed] = useState(false);
  const [staging, setStaging] = useState(false);
  const [broadbandMode, setBroadbandModeState] = useState(() => readStored(KEYS.broadbandMode) || "auto");
  const [policy, setPolicy] = useState<QuotaPolicy | null>(() => firstPolicy(services));
  const [visible, setVisible] = useState(() => initialVisibility(query, windowLabel(), documentShown()));
  const [autoSuspend, setAutoSuspend] = useState(readAutoSuspend);
  const [refreshing, setRefreshing] = useState(false);
  const [manualTestRunning, setManualTestRunning] = useState(false);
  const [manualTestRanHere, setManualTestRanHere] = useState(false);
  const [usageFilter, setUsageFilter] = useState("all");
  const [dialogs, setDialogs] = useState<Record<DialogName, boolean>>({
    auth: false,
    accountMenu: false,
    beta: false,
    consent: false,
    autoDownload: false,
    quotaSetup: false,
  });
  const [nowSeconds, setNowSeconds] = useState(() => (now ? now() : Date.now() / 1000));

  const [dialogOrder, setDialogOrder] = useState<DialogName[]>([]);
  // Whether the testing agreement's record has been read: the quota set-up
  // waits for it, so the agreement is asked first.
  const [consentSettled, setConsentSettled] = useState(false);
  const raiseDialog = useCallback((name: DialogName) => {
    setDialogOrder((o) => (o[o.length - 1] === name ? o : [...o.filter((n) => n !== name), name]));
    setDialogs((d) => (d[name] ? d : { ...d, [name]: true }));
  }, []);
  const openDialog = raiseDialog;
  const dialogLayer = useCallback(
    (name: DialogName) => DIALOG_LAYER + Math.max(0, dialogOrder.indexOf(name)),
    [dialogOrder],
  );
  const closeDialog = useCallback((name: DialogName) => setDialogs((d) => (d[name] ? { ...d, [name]: false } : d)), []);

  const betaMode = query.beta || readStored("brolt_beta_mode") === "true";
  const suspended = autoSuspend && !visible;

  // Held data for the refresh's comparisons; always what the views show.
  const held = useRef<HeldData>({ downloaderStats: null, shieldStatus: null, currentDownload: null });
  const memo = useRef<RefreshMemo>({});
  const userRef = useRef(user);
  userRef.current = user;
  const servicesRef = useRef(services);
  servicesRef.current = services;
  const testRunning = useRef(false);

  const put = useCallback(<K extends keyof ShellData>(key: K, value: ShellData[K]) => {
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
        setBroadbandMode,
        setMeta: (v) => put("meta", v),
        setService: (v) => put("service", v),
        setOutage: (v) => put("outage", v),
        setStats: (v) => put("downloaderStats", v),
        setShield: (v) => put("shieldStatus", v),
        setDownload: (v) => put("currentDownload", v),
        setSyncedRow: (v) => put("syncedRow", v),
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

  const checkForUpdates = useCallback(async () => {
    try {
      const info = await checkForAppUpdates();
      if (info?.has_update) setUpdate(info);
    } catch (e) {
      console.warn("[AutoUpdater] Silent update check failed:", e);
    }
  }, []);

  // Start sequence, once per page.
  useEffect(() => {
    let active = true;
    const stops: Array<() => void> = [];
    const keep = (p: Promise<() => void>) =>
      p.then(
        (stop) => (active ? stops.push(stop) : stop()),
        () => {},
      );

    // 1. The label once more, when the bridge has connected; the program's
    // events.
    window.__BROLT__?.ready.then(() => {
      if (!active) return;
      const next = query.window || windowLabel();
      if (next) setLabel(next);
      ownWindowShown().then((shown) => active && shown === true && setVisible(true));
    });
    keep(
      listen<string>("set-active-tab", (e) => {
        if (typeof e.payload === "string" && e.payload) setActiveTabState(e.payload);
      }),
    );
    keep(
      listen<string>("broadband-mode-changed", (e) => {
        if (typeof e.payload === "string" && e.payload) setBroadbandModeState(e.payload);
      }),
    );
    keep(onOwnVisibilityChange((v) => active && setVisible(v)));

    // 2. The settings' plan kind.
    getBroltConfig().then(
      (config) => active && config?.broadband_mode && setBroadbandModeState(config.broadband_mode),
      () => {},
    );
    // 3. The clock setting.
    void syncTimeFormat();
    // 4. The ISP and country of this connection.
    const s = servicesRef.current;
    s.lookupGeo()
      .then((geo) => {
        if (!active || !geo) return;
        if (geo.policy) setPolicy(geo.policy);
        const { isp, org, as, city, countryCode } = geo;
        if (isPlaceholder(isp) && isPlaceholder(org) && isPlaceholder(as)) return;
        const name =
          s.recognizeIsp(isp ?? "", as ?? "", org ?? "", countryCode ?? "") ||
          [isp, org, as].find((v) => !isPlaceholder(v))!;
        const cityKnown = !isPlaceholder(city);
        setData((d) => ({
          ...d,
          meta: {
            district: d.meta?.district ?? null,
            city: cityKnown ? city! : (d.meta?.city ?? null),
            isp: name,
          },
        }));
        saveLocationAndIsp({
          district: readStored(KEYS.selectedDistrict) || null,
          isp: name,
          city: cityKnown ? city : null,
        }).catch((e) => console.warn("[App] Could not auto-sync detected ISP to config.json:", e));
      })
      .catch(() => {});
    // 5. Test mode is not part of this program; the answer is not used.
    getTestModeStatus().catch(() => {});
    // 6. The program's version and the recently-updated badge.
    getAppVersion().then(
      (v) => {
        if (!active || typeof v !== "string" || !v) return;
        setVersion(v);
        const lastSeen = readStored(KEYS.lastSeenVersion);
        if (lastSeen && lastSeen !== v && readStored(KEYS.dismissedUpdateBadge) !== v) setRecentlyUpdated(true);
        writeStored(KEYS.lastSeenVersion, v);
      },
      () => {},
    );
    // 7. The beta consent, asked once.
    if (inDesktopShell()) {
      getBetaConsentStatus().then(
        (answer) => {
          if (!active) return;
          if (!answer) raiseDialog("consent");
          setConsentSettled(true);
        },
        () => {
          if (!active) return;
          raiseDialog("consent");
          setConsentSettled(true);
        },
      );
    } else {
      setConsentSettled(true);
    }
    // 8. The update check, now and every 30 minutes (5 s when asked).
    void checkForUpdates();
    const updateTimer = setInterval(checkForUpdates, query.fastPoll ? FAST_UPDATE_CHECK_MS : UPDATE_CHECK_MS);
    (window as Window & { __broltRunAutoUpdate?: () => Promise<void> }).__broltRunAutoUpdate = checkForUpdates;

    // The page's own events.
    const onVisibility = () => setVisible(documentShown());
    const onFocus = () => setVisible(true);
    const onAutoSuspend = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (typeof detail === "boolean") setAutoSuspend(detail);
    };
    // A household invite link: the dashboard shows the household tab, which
    // takes the held code; the widget brings the dashboard up on that tab.
    const onJoinLink = (e: Event) => {
      const code = (e as CustomEvent<{ code?: string }>).detail?.code;
      if (typeof code !== "string" || !code) return;
      if (labelRef.current === "dashboard") {
        holdJoinCode(code);
        setActiveTabState("household");
      } else {
        openDashboardWindow("household").catch((err) => console.error("Failed to open dashboard:", err));
      }
    };
    const onLabel = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (typeof detail === "string" && detail) setLabel(detail);
    };
    applyLowResourceMode();
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("focus", onFocus);
    window.addEventListener("brolt-auto-suspend-change", onAutoSuspend);
    window.addEventListener("brolt-low-resource-change", applyLowResourceMode);
    window.addEventListener("set-window-label", onLabel);
    window.addEventListener(JOIN_EVENT, onJoinLink);

    const unsubscribe = s.auth.subscribe((u) => active && setUser(u));
    return () => {
      active = false;
      stops.forEach((stop) => stop());
      unsubscribe();
      clearInterval(updateTimer);
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("brolt-auto-suspend-change", onAutoSuspend);
      window.removeEventListener("brolt-low-resource-change", applyLowResourceMode);
      window.removeEventListener("set-window-label", onLabel);
      window.removeEventListener(JOIN_EVENT, onJoinLink);
    };
  }, [query, checkForUpdates, raiseDialog]);

  // The 8-second refresh, restarted when the suspension or the user changes.
  const userId = user?.id ?? null;
  useEffect(() => {
    if (suspended) return;
    void refresh(false);
    const timer = setInterval(() => void refresh(false), REFRESH_MS);
    return () => clearInterval(timer);
  }, [suspended, userId, refresh]);

  // The optimizer audit while the overview is open.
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

  // The beta checklist's sync.
  useEffect(() => {
    const sync = services.betaSync;
    if (!betaMode || suspended || !sync) return;
    const run = () => void sync.call(services).catch(() => {});
    run();
    const timer = setInterval(run, BETA_SYNC_MS);
    return () => clearInterval(timer);
  }, [betaMode, suspended, userId, autoSuspend, visible, services]);

  const derived = useMemo(
    () =>
      deriveValues({
        connectionMeta: data.meta,
        stored: {
          isp: readStored(KEYS.isp),
          as: readStored(KEYS.as),
          org: readStored(KEYS.org),
          country: readStored(KEYS.country),
          quotaSetupCompleted: readStored(KEYS.quotaSetupCompleted),
        },
        policy,
        syncedRow: data.syncedRow,
        quotaStatus: data.quota,
        broadbandMode,
        speedHistory: data.speed,
        latencyHistory: data.latency,
        lastManualResult: data.lastManualResult,
        downloaderStats: data.downloaderStats,
        nowSeconds,
        recognizeIsp: (...a) => {
          try {
            return services.recognizeIsp(...a);
          } catch {
            return null;
          }
        },
      }),
    [data, policy, broadbandMode, nowSeconds, services],
  );

  // The quota-setup prompt, once per page, when both the status and the
  // policy are known, and only after the testing agreement is answered.
  const prompted = useRef(false);
  useEffect(() => {
    if (prompted.current || !data.quota || !policy || !consentSettled || dialogs.consent) return;
    prompted.current = true;
    if (derived.quotaSetupRequired) raiseDialog("quotaSetup");
  }, [data.quota, policy, derived.quotaSetupRequired, consentSettled, dialogs.consent, raiseDialog]);

  const runSpeedTest = useCallback(async () => {
    if (testRunning.current) return;
    testRunning.current = true;
    setManualTestRunning(true);
    put("lastManualResult", null);
    try {
      const result = await triggerManualSpeedTest();
      put("lastManualResult", result);
      setManualTestRanHere(true);
      void refreshRef.current(false);
    } catch (e) {
      console.error("Speed test error:", e);
    } finally {
      testRunning.current = false;
      setManualTestRunning(false);
    }
  }, [put]);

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

  const applyUpdate = useCallback(async () => {
    setStaging(true);
    try {
      // On success the program exits to install the update.
      await stageVerifiedUpdate();
    } catch (e) {
      console.error("Failed to stage verified update:", e);
      setStaging(false);
    }
  }, []);

  const rereadDownloaderStats = useCallback(async () => {
    try {
      const stats = await getDownloaderStats();
      if (stats) put("downloaderStats", stats);
    } catch {
      // The dialog keeps what it shows.
    }
  }, [put]);

  const minimizeWindow = useCallback(async () => {
    try {
      const win = currentWindow();
      if (!win) throw new Error("no window");
      await win.minimize();
    } catch (e) {
      console.warn("Failed to minimize dashboard window via webviewWindow:", e);
      try {
        await minimizeByCommand("dashboard");
      } catch (err) {
        console.error("Failed to minimize dashboard window via invoke:", err);
      }
    }
  }, []);

  const closeToTray = useCallback(async () => {
    try {
      const win = currentWindow();
      if (!win) throw new Error("no window");
      await win.hide();
    } catch (e) {
      console.warn("Failed to close dashboard window via webviewWindow:", e);
      try {
        await hideWindow("dashboard");
      } catch (err) {
        console.error("Failed to hide dashboard window via invoke:", err);
      }
    }
  }, []);

  const shell: Shell = {
    query,
    label,
    isDashboard: label === "dashboard",
    betaMode,
    activeTab,
    setActiveTab: setActiveTabState,
    data,
    derived,
    user,
    services,
    version,
    update,
    recentlyUpdated,
    updateBannerDismissed,
    recentBannerDismissed,
    staging,
    broadbandMode,
    policy,
    visible,
    autoSuspend,
    suspended,
    refreshing,
    manualTestRunning,
    manualTestRanHere,
    usageFilter,
    setUsageFilter,
    dialogs,
    openDialog,
    closeDialog,
    dialogLayer,
    refresh,
    runSpeedTest,
    dismissOutage,
    checkForUpdates,
    applyUpdate,
    dismissUpdateBanner: () => setUpdateBannerDismissed(true),
    dismissRecentBanner: () => {
      setRecentBannerDismissed(true);
      if (version) writeStored(KEYS.dismissedUpdateBadge, version);
    },
    rereadDownloaderStats,
    minimizeWindow,
    closeToTray,
  };

  return <ShellContext.Provider value={shell}>{children}</ShellContext.Provider>;
}
