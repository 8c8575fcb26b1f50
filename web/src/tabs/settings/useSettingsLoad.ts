// What the settings tab shows, loaded afresh each time the tab opens: the
// program's answers, the geo lookup, and the stored district. Each failure
// leaves its value.
import { useEffect, useRef } from "react";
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
import { loadDistrictLabels } from "../../geo/boundaries";
import type { ShellServices } from "../../shell/services";
import { KEYS, readStored } from "../../storage/storage";
import { isKnown } from "./settingsModel";
import { useDetectedLocation } from "./useDetectedLocation";
import { useProgramSettings } from "./useProgramSettings";

export function useSettingsLoad(services: ShellServices) {
  const program = useProgramSettings();
  const location = useDetectedLocation(services);
  const p = program.take;
  const l = location.take;
  const servicesRef = useRef(services);
  servicesRef.current = services;

  // Everything at once when the tab opens; each failure leaves its value.
  useEffect(() => {
    let alive = true;
    const load = <T>(read: () => Promise<T>, take: (v: T) => void, failure?: string) =>
      read().then(
        (v) => alive && take(v),
        (e) => failure && console.error(failure, e),
      );
    const s = servicesRef.current;

    void load(getServiceStatus, p.service, "Failed to load service status:");
    void load(getGamingMode, p.gaming);
    void load(getWindowsUpdateDelayerStatus, p.delayerStatus);
    void load(getBroltConfig, p.config, "Could not load config:");
    void load(getTelemetryOptIn, p.telemetry, "Could not get telemetry opt-in:");
    void load(getConnectionMeta, (meta) => l.meta(meta, s), "Could not get connection meta:");
    void load(getAutostartStatus, p.autostart, "Could not get autostart status:");
    void load(getMeteredConnectionStatus, p.metered, "Could not get metered status:");
    void load(getAppVersion, p.version);
    void load(getDownloaderStats, p.stats);

    s.lookupGeo()
      .then((geo) => alive && l.geo(geo))
      .catch(() => {});

    const stored = readStored(KEYS.selectedDistrict);
    if (isKnown(stored)) {
      void loadDistrictLabels().then((labels) => alive && l.label(stored, labels));
    }
    return () => {
      alive = false;
    };
  }, [p, l]);

  return { ...program.values, ...location.values };
}

export type SettingsData = ReturnType<typeof useSettingsLoad>;
