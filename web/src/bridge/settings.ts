// The program's settings, identity and beta-programme commands.
import { invoke, type Invoke } from ".";
import type { BetaSignals, Config, ConnectionMeta, DeviceIdentity, TimeFormatInfo } from "./records";
import type { Foreign } from "../text/bidi";

export interface QuotaPlan {
  isUnlimited: boolean;
  quotaGb: number | null;
  resetDay: number | null;
  startingUsedGb: number | null;
}

export interface LocationAndIsp {
  district?: Foreign | null;
  isp?: Foreign | null;
  city?: Foreign | null;
  country?: Foreign | null;
}

// Over another transport for code that takes one in its tests.
export function settingsCommands(call: Invoke = invoke) {
  return {
    getBroltConfig(): Promise<Config> {
      return call("get_brolt_config");
    },
    saveBroadbandMode(mode: string): Promise<string> {
      return call("save_broadband_mode", { mode });
    },
    saveQuotaPlan(plan: QuotaPlan): Promise<Config> {
      return call("save_quota_plan", { ...plan });
    },
    saveLocationAndIsp(location: LocationAndIsp): Promise<null> {
      return call("save_location_and_isp", { ...location });
    },
    getConnectionMeta(): Promise<ConnectionMeta> {
      return call("get_connection_meta");
    },
    getTelemetryOptIn(): Promise<boolean> {
      return call("get_telemetry_opt_in");
    },
    setTelemetryOptIn(enabled: boolean): Promise<null> {
      return call("set_telemetry_opt_in", { enabled });
    },
    getTimeFormat(): Promise<TimeFormatInfo> {
      return call("get_time_format");
    },
    getAutostartStatus(): Promise<boolean> {
      return call("get_autostart_status");
    },
    setAutostart(enabled: boolean): Promise<null> {
      return call("set_autostart", { enabled });
    },
    getGamingMode(): Promise<boolean> {
      return call("get_gaming_mode");
    },
    setGamingMode(enabled: boolean): Promise<null> {
      return call("set_gaming_mode", { enabled });
    },
    setUserId(userId: string | null): Promise<null> {
      return call("set_user_id", { userId });
    },
    saveTrustToken(token: string | null): Promise<null> {
      return call("save_trust_token", { token });
    },
    getDeviceHardwareId(): Promise<string> {
      return call("get_device_hardware_id_cmd");
    },
    getDeviceIdentity(): Promise<DeviceIdentity> {
      return call("get_device_identity");
    },
    getBetaConsentStatus(): Promise<string | null> {
      return call("get_beta_consent_status");
    },
    recordBetaConsent(timestamp: string): Promise<null> {
      return call("record_beta_consent", { timestamp });
    },
    checkDesktopBetaSignals(): Promise<BetaSignals> {
      return call("check_desktop_beta_signals");
    },
    readServiceLogTail(maxLines: number): Promise<string> {
      return call("read_service_log_tail", { maxLines });
    },
  };
}

export const {
  getBroltConfig,
  saveBroadbandMode,
  saveQuotaPlan,
  saveLocationAndIsp,
  getConnectionMeta,
  getTelemetryOptIn,
  setTelemetryOptIn,
  getTimeFormat,
  getAutostartStatus,
  setAutostart,
  getGamingMode,
  setGamingMode,
  setUserId,
  saveTrustToken,
  getDeviceHardwareId,
  getDeviceIdentity,
  getBetaConsentStatus,
  recordBetaConsent,
  checkDesktopBetaSignals,
  readServiceLogTail,
} = settingsCommands();
