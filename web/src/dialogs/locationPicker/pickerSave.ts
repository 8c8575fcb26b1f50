// Where a confirmed district goes: the program's settings, the signed-in
// user's profile, and the page's storage.
import type { SupabaseClient } from "@supabase/supabase-js";
import { inDesktopShell } from "../../bridge";
import { saveLocationAndIsp, type LocationAndIsp } from "../../bridge/settings";
import type { Foreign } from "../../text/bidi";
import { KEYS, writeStored, type StorageName } from "../../storage/storage";

export type LocationMethod = "device_gps" | "ip_bounded" | "phone_gps" | string;

// The program's settings: outside the desktop the call is skipped; inside,
// a failure is the caller's to show.
export async function saveToProgram(location: LocationAndIsp): Promise<void> {
  if (!inDesktopShell()) {
    console.warn("[LocationPicker] invoke('save_location_and_isp') skipped: not running in the desktop shell");
    return;
  }
  await saveLocationAndIsp(location);
}

export async function writeProfile(client: SupabaseClient | null, district: string, method: string): Promise<void> {
  if (!client) return;
  const { data } = await client.auth.getSession();
  if (!data.session?.user) return;
  const { error } = await client.auth.updateUser({
    data: {
      verified_district: district,
      location_verified: true,
      location_method: method,
      location_verified_at: new Date().toISOString(),
    },
  });
  if (error) console.warn("[LocationPicker] Profile update failed:", error.message);
}

// A storage that fails loses nothing: the program's settings hold the district.
export function store(pairs: Partial<Record<StorageName, string>>) {
  for (const [name, value] of Object.entries(pairs) as [StorageName, string][]) writeStored(KEYS[name], value);
}

// What goes to the program with a district: the detected ISP and city unless
// they are the forms' placeholders.
export function saveArgs(district: string, isp: Foreign | null, city: Foreign | null, country: string): LocationAndIsp {
  return {
    district,
    isp: isp && isp !== "Auto-detected ISP" ? isp : null,
    city: city && city !== "Detected City" ? city : null,
    country: country || null,
  };
}
