// What the settings tab shows, loaded afresh each time the tab opens: the
// program's answers, the geo lookup, and the stored district. Each failure
// leaves its value.
import { useCallback, useEffect, useRef, useState } from "react";
import { getMeteredConnectionStatus, getWindowsUpdateDelayerStatus } from "../../bridge/network";
import { getAppVersion, getServiceStatus } from "../../bridge/program";
import { getDownloaderStats } from "../../bridge/downloads";
import {
  getAutostartStatus,
  getBroltConfig,
  getConnectionMeta,
  getGamingMode,
  getTelemetryOptIn,
} from "../../bridge/settings";
import type { DownloaderStats, ServiceStatus } from "../../bridge/records";
import { districtLabel, loadDistrictLabels } from "../../geo/boundaries";
import type { QuotaPolicy, ShellServices } from "../../shell/services";
import { readStored } from "../../shell/storage";
import { asMode, isKnown, type BroadbandMode } from "./settingsModel";

export const STORED = {
  autoSuspend: "brolt_auto_suspend_tray",
  lowResource: "brolt_low_resource_mode",
  district: "broltSelectedDistrict",
  districtLabel: "broltSelectedDistrictLabel",
  lastUpload: "brolt_last_log_upload_path",
  as: "brolt_detected_as",
  org: "brolt_detected_org",
  countryCode: "brolt_detected_country_code",
} as const;

function removeStored(key: string) {
  try {
    localStorage.removeItem(key);
  } catch {
    // The page keeps working without storage.
  }
}

export function useSettingsLoad(services: ShellServices) {
  const [version, setVersion] = useState<string | null>(null);
  const [quotaGb, setQuotaGb] = useState(0);
  const [resetDay, setResetDay] = useState(1);
  const [mode, setMode] = useState<BroadbandMode>("auto");
  const [telemetry, setTelemetry] = useState(false);
  const [delayer, setDelayer] = useState(true);
  const [gaming, setGaming] = useState(true);
  const [autostart, setAutostart] = useState(false);
  const [metered, setMetered] = useState(false);
  const [adapter, setAdapter] = useState<string | null>(null);
  const [service, setService] = useState<ServiceStatus | null>(null);
  const [stats, setStats] = useState<DownloaderStats | null>(null);
  const [countryLine, setCountryLine] = useState("Detecting...");
  const [country, setCountry] = useState<{ code: string | null; name: string | null }>({ code: null, name: null });
  const [policy, setPolicy] = useState<QuotaPolicy | null>(null);
  const [detectedIsp, setDetectedIsp] = useState<string | null>(null);
  const [detectedCity, setDetectedCity] = useState<string | null>(null);
  const [districtId, setDistrictId] = useState<string | null>(null);
  const [label, setLabel] = useState(() => readStored(STORED.districtLabel) ?? "");

  // The detected country code, for the policy of an ISP that arrives after it.
  const countryCode = useRef<string | null>(null);
  const servicesRef = useRef(services);
  servicesRef.current = services;

  const recognize = useCallback((isp: string, as: string, org: string, hint: string) => {
    try {
      return servicesRef.current.recognizeIsp(isp, as, org, hint);
    } catch {
      return null;
    }
  }, []);

  // Everything at once when the tab opens; each failure leaves its value.
  useEffect(() => {
    let alive = true;
    const load = <T>(read: () => Promise<T>, take: (v: T) => void, failure?: string) =>
      read().then(
        (v) => alive && take(v),
        (e) => failure && console.error(failure, e),
      );
    const s = servicesRef.current;

    void load(getServiceStatus, (v) => v && setService(v), "Failed to load service status:");
    void load(getGamingMode, (v) => typeof v === "boolean" && setGaming(v));
    void load(getWindowsUpdateDelayerStatus, (v) => {
      if (typeof v?.enabled === "boolean") setDelayer(v.enabled);
    });
    void load(
      getBroltConfig,
      (c) => {
        if (!c) return;
        if (typeof c.quota_gb === "number") setQuotaGb(c.quota_gb);
        if (typeof c.reset_day === "number") setResetDay(c.reset_day);
        const m = asMode(c.broadband_mode);
        if (m) setMode(m);
        if (typeof c.telemetry_opt_in === "boolean") setTelemetry(c.telemetry_opt_in);
        if (typeof c.windows_update_delay_enabled === "boolean") setDelayer(c.windows_update_delay_enabled);
      },
      "Could not load config:",
    );
    void load(getTelemetryOptIn, (v) => typeof v === "boolean" && setTelemetry(v), "Could not get telemetry opt-in:");
    void load(
      getConnectionMeta,
      (meta) => {
        if (!meta) return;
        if (isKnown(meta.district)) {
          setDistrictId(meta.district);
        } else {
          setDistrictId(null);
          removeStored(STORED.district);
          removeStored(STORED.districtLabel);
        }
        if (isKnown(meta.isp)) {
          const as = readStored(STORED.as) ?? "";
          const org = readStored(STORED.org) ?? "";
          const code = countryCode.current ?? readStored(STORED.countryCode) ?? "";
          const name = recognize(meta.isp, as, org, code) || meta.isp;
          setDetectedIsp(name);
          try {
            setPolicy(s.resolveQuotaPolicy(code, name, as, org));
          } catch {
            // The policy stays as it was.
          }
        }
        if (isKnown(meta.city)) setDetectedCity(meta.city);
      },
      "Could not get connection meta:",
    );
    void load(getAutostartStatus, (v) => typeof v === "boolean" && setAutostart(v), "Could not get autostart status:");
    void load(
      getMeteredConnectionStatus,
      (v) => {
        if (!v) return;
        if (typeof v.is_metered === "boolean") setMetered(v.is_metered);
        setAdapter(typeof v.active_adapter_name === "string" && v.active_adapter_name ? v.active_adapter_name : null);
      },
      "Could not get metered status:",
    );
    void load(getAppVersion, (v) => typeof v === "string" && v && setVersion(v));
    void load(getDownloaderStats, (v) => v && setStats(v));

    s.lookupGeo()
      .then((geo) => {
        if (!alive || !geo) return;
        const code = geo.countryCode ?? null;
        const name = (geo as { countryName?: string | null }).countryName ?? geo.country ?? null;
        countryCode.current = code;
        setCountry({ code, name });
        setCountryLine(`${name ?? ""} (${code ?? ""})`);
        if (geo.policy) setPolicy(geo.policy);
        const known = [geo.isp, geo.org, geo.as].filter(isKnown);
        if (known.length) {
          setDetectedIsp(recognize(geo.isp ?? "", geo.as ?? "", geo.org ?? "", code ?? "") || known[0] || "Unknown");
        }
        if (isKnown(geo.city)) setDetectedCity(geo.city);
      })
      .catch(() => {});

    const stored = readStored(STORED.district);
    if (isKnown(stored)) {
      void loadDistrictLabels().then((labels) => alive && setLabel(districtLabel(stored, labels)));
    }
    return () => {
      alive = false;
    };
  }, [recognize]);

  return {
    version,
    quotaGb,
    resetDay,
    mode,
    setMode,
    telemetry,
    setTelemetry,
    delayer,
    setDelayer,
    gaming,
    setGaming,
    autostart,
    setAutostart,
    metered,
    setMetered,
    adapter,
    service,
    setService,
    stats,
    countryLine,
    country,
    policy,
    detectedIsp,
    detectedCity,
    districtId,
    setDistrictId,
    label,
    setLabel,
  };
}

export type SettingsData = ReturnType<typeof useSettingsLoad>;
