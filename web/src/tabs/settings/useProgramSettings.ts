// The program's own settings and status as the settings tab shows them, with
// one taker per read: each keeps the value it had unless the answer holds a
// usable one.
import { useMemo, useState } from "react";
import type {
  Config,
  DelayerStatus,
  DownloaderStats,
  MeteredConnectionStatus,
  ServiceStatus,
} from "../../bridge/records";
import type { Foreign } from "../../format";
import { asMode, type BroadbandMode } from "./settingsModel";

export function useProgramSettings() {
  const [version, setVersion] = useState<string | null>(null);
  const [quotaGb, setQuotaGb] = useState(0);
  const [resetDay, setResetDay] = useState(1);
  const [mode, setMode] = useState<BroadbandMode>("auto");
  const [telemetry, setTelemetry] = useState(false);
  const [delayer, setDelayer] = useState(true);
  const [gaming, setGaming] = useState(true);
  const [autostart, setAutostart] = useState(false);
  const [metered, setMetered] = useState(false);
  const [adapter, setAdapter] = useState<Foreign | null>(null);
  const [service, setService] = useState<ServiceStatus | null>(null);
  const [stats, setStats] = useState<DownloaderStats | null>(null);

  const take = useMemo(
    () => ({
      service: (v: ServiceStatus | null) => {
        if (v) setService(v);
      },
      gaming: (v: unknown) => {
        if (typeof v === "boolean") setGaming(v);
      },
      delayerStatus: (v: DelayerStatus | null) => {
        if (typeof v?.enabled === "boolean") setDelayer(v.enabled);
      },
      config: (c: Config | null) => {
        if (!c) return;
        if (typeof c.quota_gb === "number") setQuotaGb(c.quota_gb);
        if (typeof c.reset_day === "number") setResetDay(c.reset_day);
        const m = asMode(c.broadband_mode);
        if (m) setMode(m);
        if (typeof c.telemetry_opt_in === "boolean") setTelemetry(c.telemetry_opt_in);
        if (typeof c.windows_update_delay_enabled === "boolean") setDelayer(c.windows_update_delay_enabled);
      },
      telemetry: (v: unknown) => {
        if (typeof v === "boolean") setTelemetry(v);
      },
      autostart: (v: unknown) => {
        if (typeof v === "boolean") setAutostart(v);
      },
      metered: (v: MeteredConnectionStatus | null) => {
        if (!v) return;
        if (typeof v.is_metered === "boolean") setMetered(v.is_metered);
        const name: unknown = v.active_adapter_name;
        setAdapter(typeof name === "string" && name ? name : null);
      },
      version: (v: unknown) => {
        if (typeof v === "string" && v) setVersion(v);
      },
      stats: (v: DownloaderStats | null) => {
        if (v) setStats(v);
      },
    }),
    [],
  );

  const values = {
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
  };
  return { values, take };
}
