// The keys the settings tab keeps in the page's storage.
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

export function removeStored(key: string) {
  try {
    localStorage.removeItem(key);
  } catch {
    // The page keeps working without storage.
  }
}
