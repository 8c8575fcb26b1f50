// The frame's shared state, one copy per window: the data every view shows,
// its 8-second refresh, the start sequence, visibility and auto-suspend, the
// update check, the manual speed test and the dialogs' flags. The parts live
// in their own hooks; this joins them into what useShell hands the views.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { openDashboardWindow } from "../bridge/program";
import { saveLocationAndIsp } from "../bridge/settings";
import { syncTimeFormat } from "../format/time";
import { holdJoinCode, JOIN_EVENT } from "../household/joinLink";
import { deriveValues, isPlaceholder, type Derived } from "./derived";
import type { QuotaPolicy, ShellServices, SignedInUser } from "./services";
import type { Shell } from "./shellTypes";
import { KEYS, readStored } from "../storage/storage";
import { useConsentAsk, useQuotaSetupPrompt } from "./startDialogs";
import { useDialogs } from "./useDialogs";
import { useManualSpeedRun } from "./useManualSpeedRun";
import { useAuditPolling, useBetaSync } from "./usePolling";
import { useRefreshTimer, useShellData } from "./useShellData";
import { useUpdates } from "./useUpdates";
import { useWindowState } from "./useWindowState";
import { closeToTray, minimizeWindow } from "./windowActions";
import { readPageQuery } from "./windowIdentity";

export type { DialogName, Shell, ShellData } from "./shellTypes";
export { AUDIT_MS, BETA_SYNC_MS } from "./usePolling";
export { REFRESH_MS } from "./useShellData";
export { FAST_UPDATE_CHECK_MS, UPDATE_CHECK_MS } from "./useUpdates";

const ShellContext = createContext<Shell | null>(null);

export function useShell(): Shell {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error("useShell outside the shell provider");
  return shell;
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
  const win = useWindowState(query);
  const { setActiveTab } = win;
  const { dialogs, raiseDialog, closeDialog } = useDialogs();
  const [user, setUser] = useState<SignedInUser | null>(() => services.auth.current());
  const [policy, setPolicy] = useState<QuotaPolicy | null>(() => firstPolicy(services));
  const [usageFilter, setUsageFilter] = useState("all");
  const betaMode = query.beta || readStored(KEYS.betaMode) === "true";
  const servicesRef = useRef(services);
  servicesRef.current = services;
  const labelRef = useRef(win.label);
  labelRef.current = win.label;

  const label = useCallback(() => labelRef.current, []);
  const store = useShellData(services, user, label, now);
  const { setData } = store;

  // At the start, after the plan kind: the clock setting, then the ISP and
  // country of this connection, shown and saved to the settings.
  useEffect(() => {
    let active = true;
    void syncTimeFormat();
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
    return () => {
      active = false;
    };
  }, [query, setData]);

  const updates = useUpdates(query);
  const consentSettled = useConsentAsk(win.visible, dialogs.consent, raiseDialog, closeDialog);

  // A household invite link: the dashboard shows the household tab, which
  // takes the held code; the widget brings the dashboard up on that tab.
  useEffect(() => {
    const onJoinLink = (e: Event) => {
      const code = (e as CustomEvent<{ code?: string }>).detail?.code;
      if (typeof code !== "string" || !code) return;
      if (labelRef.current === "dashboard") {
        holdJoinCode(code);
        setActiveTab("household");
      } else {
        openDashboardWindow("household").catch((err) => console.error("Failed to open dashboard:", err));
      }
    };
    window.addEventListener(JOIN_EVENT, onJoinLink);
    return () => window.removeEventListener(JOIN_EVENT, onJoinLink);
  }, [setActiveTab]);

  useEffect(() => {
    let active = true;
    const unsubscribe = servicesRef.current.auth.subscribe((u) => active && setUser(u));
    return () => {
      active = false;
      unsubscribe();
    };
  }, [query]);

  const userId = user?.id ?? null;
  useRefreshTimer(win.suspended, userId, store.refresh);
  useAuditPolling(win.suspended, win.activeTab, store.put);
  useBetaSync(services, betaMode, win, userId);

  const { data, broadbandMode, nowSeconds } = store;
  const derived: Derived = useMemo(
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
        plan: data.plan,
        usage: data.usage,
        usageError: data.usageError,
        latencyError: data.latencyError,
        speedError: data.speedError,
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

  useQuotaSetupPrompt(
    { quotaKnown: !!(data.quota || data.plan), policyKnown: !!policy, consentSettled, consentOpen: dialogs.consent },
    derived.quotaSetupRequired,
    raiseDialog,
  );
  const manualSpeedRun = useManualSpeedRun(store.put, store.refreshRef);

  const shell: Shell = {
    query,
    label: win.label,
    isDashboard: win.label === "dashboard",
    betaMode,
    activeTab: win.activeTab,
    setActiveTab,
    data,
    derived,
    user,
    services,
    ...updates,
    broadbandMode,
    policy,
    visible: win.visible,
    autoSuspend: win.autoSuspend,
    suspended: win.suspended,
    refreshing: store.refreshing,
    ...manualSpeedRun,
    usageFilter,
    setUsageFilter,
    dialogs,
    openDialog: raiseDialog,
    closeDialog,
    refresh: store.refresh,
    dismissOutage: store.dismissOutage,
    rereadDownloaderStats: store.rereadDownloaderStats,
    planSaved: store.planSaved,
    minimizeWindow,
    closeToTray,
  };

  return <ShellContext.Provider value={shell}>{children}</ShellContext.Provider>;
}
