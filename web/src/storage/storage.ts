// The page's local storage: every key it keeps, and reads and writes that
// never throw (a page whose storage fails keeps working on its defaults).
// Both windows share the storage, and a stored name outlives any release:
// a key here is renamed only with a move of what users already keep.

import type { Foreign } from "../text/bidi";

export const KEYS = {
  // The window and the settings tab
  autoSuspend: "brolt_auto_suspend_tray",
  lowResource: "brolt_low_resource_mode",
  broadbandMode: "brolt_broadband_mode",
  lang: "brolt-lang",
  uses12h: "brolt_uses_12h",
  betaMode: "brolt_beta_mode",
  lastSeenVersion: "brolt_last_seen_version",
  dismissedUpdateBadge: "brolt_dismissed_update_badge",

  // What the geo lookup learned
  countryCode: "brolt_detected_country_code",
  countryName: "brolt_detected_country_name",
  country: "brolt_detected_country",
  isp: "brolt_detected_isp",
  org: "brolt_detected_org",
  as: "brolt_detected_as",
  city: "brolt_detected_city",
  district: "brolt_detected_district",

  // The district the user confirmed, and how
  selectedDistrict: "broltSelectedDistrict",
  selectedDistrictLabel: "broltSelectedDistrictLabel",
  locationVerified: "broltLocationVerified",
  locationConfirmed: "broltLocationConfirmed",
  locationMethod: "broltLocationMethod",
  // This web view's id for phone verification sessions
  verificationDeviceId: "broltSessionId",
  // Another page's note that a phone confirmed a district (read from storage events)
  gpsSyncEvent: "brolt_gps_sync_event",

  // Quota setup
  quotaSetupCompleted: "brolt_quota_setup_completed",
  quotaGb: "brolt_quota_gb",
  resetDay: "brolt_reset_day",

  // Sign-in, telemetry, diagnostics, beta
  signInPending: "brolt_auth_pending",
  telemetryOptIn: "brolt_telemetry_opt_in",
  lastQuotaTelemetryAt: "brolt_last_quota_telemetry_ts",
  lastDpiTelemetryAt: "brolt_last_dpi_telemetry_ts",
  lastLogUploadAt: "brolt_last_log_upload_at",
  lastLogUploadPath: "brolt_last_log_upload_path",
  betaTesterId: "brolt_beta_tester_id",

  // Tabs
  shieldLastStatus: "brolt_shield_last_status",
  planSpeedMbps: "brolt_selected_plan_speed_mbps",
  wifiBottleneckDismissed: "brolt_wifi_bottleneck_dismissed",
} as const;

export type StorageName = keyof typeof KEYS;
export type StorageKey = (typeof KEYS)[StorageName];

// What the geo lookup, the program or the backend named: read back as text
// from outside.
type OutsideName =
  "isp" | "org" | "as" | "city" | "district" | "country" | "selectedDistrict" | "selectedDistrictLabel";
type OutsideKey = (typeof KEYS)[OutsideName];
export type Stored<K extends StorageKey> = (K extends OutsideKey ? Foreign : string) | null;

export function readStored<K extends StorageKey>(key: K): Stored<K> {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: StorageKey, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Nothing to do: the value holds for this page only.
  }
}

export function removeStored(key: StorageKey) {
  try {
    localStorage.removeItem(key);
  } catch {
    // Nothing stored that could be read back.
  }
}
