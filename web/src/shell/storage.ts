// Local storage that never throws: a page whose storage fails keeps working
// on its defaults.

export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Nothing to do: the value holds for this page only.
  }
}

export const KEYS = {
  autoSuspend: "brolt_auto_suspend_tray",
  lowResource: "brolt_low_resource_mode",
  broadbandMode: "brolt_broadband_mode",
  countryCode: "brolt_detected_country_code",
  isp: "brolt_detected_isp",
  org: "brolt_detected_org",
  as: "brolt_detected_as",
  country: "brolt_detected_country",
  district: "brolt_detected_district",
  selectedDistrict: "broltSelectedDistrict",
  quotaSetupCompleted: "brolt_quota_setup_completed",
  lastSeenVersion: "brolt_last_seen_version",
  dismissedUpdateBadge: "brolt_dismissed_update_badge",
} as const;
