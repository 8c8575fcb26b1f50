// The backend reads and writes the frame and the settings tab make on the
// user's own rows. Failures come back as the library's error, never thrown.
import type { PostgrestError, SupabaseClient } from "@supabase/supabase-js";
import type { Foreign } from "../text/bidi";

// The rows as the backend sends them: nothing checks them on the way in.
// A row of the backend's speed_tests table.
export interface CloudSpeedTest {
  id: string | number;
  download_mbps: unknown;
  upload_mbps: unknown;
  ping_ms: unknown;
  jitter_ms: unknown;
  isp?: Foreign | null;
  district?: Foreign | null;
  created_at: string;
  source?: string | null;
}

// The user's row of the backend's isp_account_status table.
export interface IspAccountRow {
  id?: string | number | null;
  isp?: Foreign | null;
  plan_name?: Foreign | null;
  has_quota_cap?: boolean | null;
  quota_gb?: number | null;
  used_gb?: number | null;
  remaining_gb?: number | null;
  renewal_cost_egp?: number | null;
  renewal_date?: string | null;
  source?: string | null;
  last_verified_at?: string | null;
  [key: string]: unknown;
}

export interface Answer<T> {
  data: T;
  error: PostgrestError | null;
}

// The user's newest 30 speed tests.
export async function fetchCloudSpeedTests(client: SupabaseClient, userId: string): Promise<Answer<CloudSpeedTest[]>> {
  const { data, error } = await client
    .from("speed_tests")
    .select("id, download_mbps, upload_mbps, ping_ms, jitter_ms, isp, district, created_at, source")
    .eq("user_id", userId)
    .order("created_at", { ascending: false })
    .limit(30);
  return { data: (data as CloudSpeedTest[] | null) ?? [], error };
}

// The user's single ISP account row, or null.
export async function fetchIspAccountStatus(
  client: SupabaseClient,
  userId: string,
): Promise<Answer<IspAccountRow | null>> {
  const { data, error } = await client
    .from("isp_account_status")
    .select("*")
    .eq("user_id", userId)
    .limit(1)
    .maybeSingle();
  return { data: (data as IspAccountRow | null) ?? null, error };
}

// Marks the user's line as uncapped by hand. The conflict target keeps one
// row per user: without it every save would add another row, and the
// one-row read above would then fail.
export async function saveUncappedOverride(
  client: SupabaseClient,
  userId: string,
  isp: Foreign | null | undefined,
  now: Date = new Date(),
): Promise<Answer<null>> {
  const { error } = await client.from("isp_account_status").upsert(
    {
      user_id: userId,
      isp: isp || "Unknown ISP",
      plan_name: "Uncapped Fiber",
      has_quota_cap: false,
      quota_gb: null,
      remaining_gb: null,
      used_gb: null,
      renewal_cost_egp: null,
      renewal_date: null,
      source: "manual_override",
      last_verified_at: now.toISOString(),
    },
    { onConflict: "user_id" },
  );
  return { data: null, error };
}

// Removes the hand-made row, giving detection back the say.
export async function clearManualOverride(client: SupabaseClient, userId: string): Promise<Answer<null>> {
  const { error } = await client
    .from("isp_account_status")
    .delete()
    .eq("user_id", userId)
    .eq("source", "manual_override");
  return { data: null, error };
}
