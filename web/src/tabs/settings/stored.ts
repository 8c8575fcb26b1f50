// The keys the settings tab keeps in the page's storage; those another part
// reads too are that part's own.
import { LAST_UPLOAD_PATH_KEY } from "../../backend/logShipping";
import { KEYS } from "../../shell/storage";

export const STORED = {
  autoSuspend: KEYS.autoSuspend,
  lowResource: KEYS.lowResource,
  district: KEYS.selectedDistrict,
  districtLabel: "broltSelectedDistrictLabel",
  lastUpload: LAST_UPLOAD_PATH_KEY,
  as: KEYS.as,
  org: KEYS.org,
  countryCode: KEYS.countryCode,
} as const;

export function removeStored(key: string) {
  try {
    localStorage.removeItem(key);
  } catch {
    // The page keeps working without storage.
  }
}
