// The beta checklist's data: who the tester is, which items the program's
// and the backend's signals prove, and the sync that ticks them on the
// backend by itself.
import type { SupabaseClient } from "@supabase/supabase-js";
import type { BetaSignals } from "../bridge/records";
import { checkDesktopBetaSignals } from "../bridge/settings";
import { KEYS, readStored, writeStored } from "../storage/storage";

export const AUTO_NOTE = "Auto-verified via ground-truth signal detection";
export const MANUAL_NOTE = "Verified manually by tester";
export const PROGRESS_TABLE = "beta_checklist_progress";
export const ITEMS_TABLE = "beta_checklist_items";

export type ItemStatus = "pending" | "auto_checked" | "manually_checked" | "flagged";
export type Category = "desktop" | "extension" | "website";

export interface ChecklistItem {
  id: string;
  label: string;
  category: Category;
  sort_order: number;
  auto_checkable: boolean;
  detection_method: string | null;
}

export interface ProgressRow {
  tester_user_id: string;
  item_id: string;
  status: ItemStatus;
  note: string | null;
  updated_at: string;
}

// The program's answer to its beta signals command.
export type { BetaSignals };

// Items the program's own signals prove, in table order.
const PROGRAM_SIGNALS: Array<[string, (s: BetaSignals) => boolean]> = [
  ["desktop_overview_usage", (s) => s.usage_events_count > 0],
  ["desktop_telemetry_24h", (s) => s.telemetry_span_hours >= 24],
  ["desktop_telemetry_48h", (s) => s.telemetry_span_hours >= 48],
  ["desktop_ping_monitor_24h", (s) => s.ping_samples_span_hours >= 24],
  ["desktop_latency_sparklines", (s) => s.ping_samples_count > 0],
  ["desktop_speedtest_manual", (s) => s.speed_test_results_count > 0],
  ["desktop_myspeed_report", (s) => s.speed_report_generated === true],
  ["desktop_metered_mode", (s) => s.metered_mode_active === true],
  ["desktop_vpn_detection", (s) => s.vpn_detected === true],
  ["desktop_data_savings", (s) => s.data_savings_count > 0],
  ["desktop_quota_alert", (s) => s.quota_alert_count > 0],
  ["desktop_autostart", (s) => s.autostart_active === true],
  ["desktop_log_shipping", (s) => s.log_shipping_active === true],
];

export function programSignalItems(signals: BetaSignals): string[] {
  return PROGRAM_SIGNALS.filter(([, holds]) => holds(signals)).map(([id]) => id);
}

// Items the backend proves for a signed-in user: one row with the user's id
// in the table's column. Households are created under their owner's id.
export const BACKEND_SIGNALS: Array<[string, string, string]> = [
  ["desktop_smart_quota", "isp_account_status", "user_id"],
  ["desktop_household_join", "household_members", "user_id"],
  ["desktop_household_create", "households", "owner_user_id"],
  ["desktop_household_rollup", "household_device_usage", "user_id"],
];

export const PROVIDER_ITEMS: Record<string, string> = {
  discord: "desktop_auth_discord",
  email: "desktop_auth_password",
  google: "desktop_auth_google",
};

// Flagged items stay the tester's; automatic ones are done already. A manual
// tick is taken over by the signal.
export function itemsToTick(proven: string[], statusOf: Map<string, string>): string[] {
  return proven.filter((id) => {
    const s = statusOf.get(id);
    return s !== "flagged" && s !== "auto_checked";
  });
}

function newUuid(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The signed-in user's id, else this web view's own tester id, made once.
export function testerId(userId: string | null | undefined): string {
  if (userId) return userId;
  const stored = readStored(KEYS.betaTesterId);
  if (stored) return stored;
  const made = newUuid();
  writeStored(KEYS.betaTesterId, made);
  return made;
}

// Whole-unit age of an update time, for the checklist's rows.
export function updateAge(iso: string, now: number = Date.now()): string {
  const at = new Date(iso).getTime();
  if (!Number.isFinite(at)) return "";
  const s = (now - at) / 1000;
  if (s < 45) return "just now";
  if (s < 90) return "1m ago";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h ago`;
  return new Date(at).toLocaleDateString();
}

type Client = Pick<SupabaseClient, "from" | "auth">;

// One run of the automatic ticking.
export async function runBetaSync(client: Client | null, userId: string | null): Promise<string[]> {
  if (!client) return [];
  const tester = testerId(userId);

  const statusOf = new Map<string, string>();
  try {
    const { data } = await client.from(PROGRESS_TABLE).select("item_id, status").eq("tester_user_id", tester);
    for (const row of (data ?? []) as Array<{ item_id: string; status: string }>) statusOf.set(row.item_id, row.status);
  } catch {
    // a failed read counts as no rows
  }

  const proven: string[] = [];
  try {
    proven.push(...programSignalItems(await checkDesktopBetaSignals()));
  } catch (e) {
    console.warn("[BetaChecklist] Could not query desktop beta signals:", e);
  }

  if (userId) {
    try {
      for (const [item, table, column] of BACKEND_SIGNALS) {
        const { data, error } = await client.from(table).select(column).eq(column, userId).limit(1);
        if (error) throw error;
        if (data && data.length > 0) proven.push(item);
      }
      const { data, error } = await client.auth.getUser();
      if (error) throw error;
      const provider = data.user?.app_metadata?.provider;
      if (typeof provider === "string" && PROVIDER_ITEMS[provider]) proven.push(PROVIDER_ITEMS[provider]);
    } catch (e) {
      console.warn("[BetaChecklist] Error checking DB signals:", e);
    }
  }

  const tick = itemsToTick(proven, statusOf);
  if (tick.length === 0) return [];
  console.log("[BetaChecklist] Auto-checking verified signals:", tick);
  const now = new Date().toISOString();
  try {
    await client.from(PROGRESS_TABLE).upsert(
      tick.map((item_id) => ({
        tester_user_id: tester,
        item_id,
        status: "auto_checked",
        note: AUTO_NOTE,
        updated_at: now,
      })),
      { onConflict: "tester_user_id,item_id" },
    );
  } catch {
    // the next run tries again
  }
  return tick;
}
