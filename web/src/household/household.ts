// The household: computers of one home sharing a quota. Everything shared
// lives in the backend's tables; this computer supplies its identity and its
// daily totals. Plain functions over a backend client, so the tab and the
// frame's refresh run the same code.
import type { SupabaseClient } from "@supabase/supabase-js";
import { backendClient } from "../backend/client";
import { invoke as bridgeInvoke, type Invoke } from "../bridge";
import type { DeviceIdentity } from "../bridge/records";
import { rawText, revealControls, type Foreign } from "../text/bidi";
import { settingsCommands } from "../bridge/settings";
import { usageCommands } from "../bridge/usage";
import { lookupGeo as realLookupGeo } from "../geo/lookupGeo";
import type { IspAccountRow } from "../backend/queries";
import { failureText } from "../backend/unreachable";

export interface Household {
  id: string;
  name: Foreign;
  owner_user_id: string;
}

// The backend's rows hold what each member's computer wrote: its ids too
// reach a view only through revealControls.
export interface HouseholdMember {
  household_id: string;
  user_id: Foreign;
  device_ids: string[] | null;
  joined_at?: string | null;
  joined_from_ip?: string | null;
  last_seen_at?: string | null;
  last_seen_ip?: string | null;
}

export interface HouseholdInvite {
  code: string;
  household_id: string;
  created_by: string;
  expires_at: string;
  used_by?: string | null;
  created_at?: string | null;
}

export interface DeviceUsageRow {
  household_id?: string;
  user_id: Foreign;
  device_id: Foreign;
  device_name: Foreign | null;
  date: string; // YYYY-MM-DD
  bytes_used: number;
  updated_at?: string;
}

export interface DeviceSummary {
  deviceId: Foreign;
  name: Foreign;
  userId: Foreign;
  todayBytes: number;
  totalBytes: number;
  lastActive: string;
  share: number; // whole percent of the grand total
}

export interface HouseholdView {
  household: Household | null;
  members: HouseholdMember[];
  invites: HouseholdInvite[];
  usage: DeviceUsageRow[];
  status: IspAccountRow | null;
}

// What the operations need besides the client: the program, the geo lookup
// and the time. Tests hand in their own.
export interface HouseholdDeps {
  invoke: Invoke;
  lookupGeo: () => Promise<{ ip?: string }>;
  now: () => Date;
}

export const realDeps: HouseholdDeps = {
  invoke: bridgeInvoke,
  lookupGeo: realLookupGeo,
  now: () => new Date(),
};

type Client = Pick<SupabaseClient, "from" | "rpc" | "auth">;

const SYNC_SPACING_MS = 10 * 60_000;
const INVITE_LIFETIME_MS = 24 * 3_600_000;
const CODE_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

export function utcDate(d: Date): string {
  return d.toISOString().slice(0, 10);
}

// The invite code is what lets a computer join and see the home's usage, so
// it comes from the system's random source: six characters over 0-9A-Z,
// bytes past the largest multiple of 36 thrown back so no character is likelier.
export function makeInviteCode(fill: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  let code = "";
  while (code.length < 6) {
    for (const byte of fill(new Uint8Array(16))) {
      if (byte >= 252 || code.length === 6) continue;
      code += CODE_ALPHABET[byte % 36];
    }
  }
  return `BROLT-${code}`;
}

// The code as a deep link or the join form hands it over.
export function normalizeCode(text: string): string {
  return text.trim().toUpperCase();
}

// The start of a member's or a device's id, as the cards show it: cut before
// its controls are shown as codes, so none is cut in half.
export function idStart(id: Foreign, length: number): string {
  return revealControls(rawText(id).slice(0, length));
}

export function summarizeDevices(
  rows: DeviceUsageRow[],
  today: string,
): { devices: DeviceSummary[]; grandTotal: number } {
  const byId = new Map<string, DeviceSummary>();
  let grandTotal = 0;
  for (const row of rows) {
    const bytes = Number(row.bytes_used) || 0;
    grandTotal += bytes;
    let d = byId.get(rawText(row.device_id));
    if (!d) {
      // Rows come newest first: the first one seen is the last active day.
      d = {
        deviceId: row.device_id,
        name: row.device_name || "Device",
        userId: row.user_id,
        todayBytes: 0,
        totalBytes: 0,
        lastActive: row.date,
        share: 0,
      };
      byId.set(rawText(row.device_id), d);
    }
    d.totalBytes += bytes;
    if (row.date === today) d.todayBytes += bytes;
  }
  const devices = [...byId.values()];
  for (const d of devices) d.share = grandTotal > 0 ? Math.round((d.totalBytes / grandTotal) * 100) : 0;
  return { devices, grandTotal };
}

export function relativeTime(iso: string | null | undefined, now: Date): string {
  if (!iso) return "recently";
  const seconds = Math.floor((now.getTime() - new Date(iso).getTime()) / 1000);
  if (!(seconds >= 0) || seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
}

// A failure's text as a user reads it (see failureText), else the fallback.
function message(e: unknown, fallback: string): Foreign {
  return failureText(e) || fallback;
}

// This computer and its public address, with the stand-ins a create or a
// join uses when either is missing.
async function identityAndIp(deps: HouseholdDeps): Promise<{ identity: DeviceIdentity; ip: string }> {
  const [geo, identity] = await Promise.all([
    deps.lookupGeo().catch(() => ({}) as { ip?: string }),
    settingsCommands(deps.invoke)
      .getDeviceIdentity()
      .catch(() => null),
  ]);
  return {
    identity: identity?.device_id ? identity : { device_id: "unknown_dev", device_name: "Windows PC" },
    ip: geo.ip || "127.0.0.1",
  };
}

// The upload of this computer's daily totals, at most every 10 minutes per
// window unless forced. The time of the last upload lives in memory only.
export class HouseholdSync {
  private lastUpload = -Infinity;

  constructor(
    private readonly client: () => Client | null,
    private readonly deps: HouseholdDeps = realDeps,
  ) {}

  async run(force = false): Promise<boolean> {
    const { deps } = this;
    if (!force && deps.now().getTime() - this.lastUpload < SYNC_SPACING_MS) return false;
    const client = this.client();
    if (!client) return false;
    try {
      const { data: auth } = await client.auth.getUser();
      const user = auth?.user;
      if (!user) return false;
      const { data: member, error } = await client
        .from("household_members")
        .select("household_id, device_ids")
        .eq("user_id", user.id)
        .maybeSingle();
      if (error || !member?.household_id) return false;
      const identity = await settingsCommands(deps.invoke)
        .getDeviceIdentity()
        .catch(() => null);
      if (!identity?.device_id) return false;

      const now = deps.now().toISOString();
      const update: Record<string, unknown> = { last_seen_at: now };
      const geo = await deps.lookupGeo().catch(() => null);
      if (geo?.ip) update.last_seen_ip = geo.ip;
      const ids: string[] = Array.isArray(member.device_ids) ? member.device_ids : [];
      if (!ids.includes(identity.device_id)) update.device_ids = [...ids, identity.device_id];
      await client
        .from("household_members")
        .update(update)
        .eq("household_id", member.household_id)
        .eq("user_id", user.id);

      const days = await usageCommands(deps.invoke).getDailyDeviceUsageRollup(7);
      if (!Array.isArray(days) || days.length === 0) return false;
      const rows = days.map((d) => ({
        household_id: member.household_id,
        user_id: user.id,
        device_id: identity.device_id,
        device_name: identity.device_name,
        date: d.date,
        bytes_used: d.bytes_used,
        updated_at: now,
      }));
      const { error: upsertError } = await client
        .from("household_device_usage")
        .upsert(rows, { onConflict: "household_id,device_id,date" });
      if (upsertError) {
        console.error("[HouseholdSync] Failed to upsert device usage rollup:", upsertError);
        return false;
      }
      this.lastUpload = deps.now().getTime();
      console.log(
        `[HouseholdSync] Successfully synced ${rows.length} daily rollup rows for device ${revealControls(identity.device_name)}`,
      );
      return true;
    } catch (e) {
      console.error("[HouseholdSync] Unexpected error syncing household usage:", e);
      return false;
    }
  }
}

// One upload schedule per window, shared by the tab and the frame's refresh.
let shared: HouseholdSync | null = null;
export function householdSync(): HouseholdSync {
  shared ??= new HouseholdSync(() => backendClient());
  return shared;
}

const EMPTY: Omit<HouseholdView, "status"> = { household: null, members: [], invites: [], usage: [] };

// Everything the tab shows of the user's household. Errors of the member
// read clear the view; a status of any member replaces the input one.
export async function loadHousehold(
  client: Client,
  userId: string,
  inputStatus: IspAccountRow | null,
  now: Date,
): Promise<HouseholdView> {
  const { data: member, error } = await client
    .from("household_members")
    .select("*")
    .eq("user_id", userId)
    .maybeSingle();
  if (error) throw error;
  if (!member) return { ...EMPTY, status: inputStatus };
  const { data: household } = await client.from("households").select("*").eq("id", member.household_id).single();
  if (!household) return { ...EMPTY, status: inputStatus };

  const since = utcDate(new Date(now.getTime() - 30 * 86_400_000));
  const [members, invites, usage] = await Promise.all([
    client
      .from("household_members")
      .select("*")
      .eq("household_id", household.id)
      .order("joined_at", { ascending: true }),
    household.owner_user_id === userId
      ? client
          .from("household_invites")
          .select("*")
          .eq("household_id", household.id)
          .is("used_by", null)
          .gt("expires_at", now.toISOString())
          .order("created_at", { ascending: false })
      : Promise.resolve({ data: [] as HouseholdInvite[] }),
    client
      .from("household_device_usage")
      .select("*")
      .eq("household_id", household.id)
      .gte("date", since)
      .order("date", { ascending: false }),
  ]);
  const memberRows = (members.data as HouseholdMember[] | null) ?? [];
  let status = inputStatus;
  const userIds = memberRows.map((m) => rawText(m.user_id));
  if (userIds.length > 0) {
    const { data: newest } = await client
      .from("isp_account_status")
      .select("*")
      .in("user_id", userIds)
      .order("last_verified_at", { ascending: false })
      .limit(1);
    if (Array.isArray(newest) && newest.length > 0) status = newest[0] as IspAccountRow;
  }
  return {
    household: household as Household,
    members: memberRows,
    invites: (invites.data as HouseholdInvite[] | null) ?? [],
    usage: (usage.data as DeviceUsageRow[] | null) ?? [],
    status,
  };
}

// A new household with this computer as its owner. When the member row
// cannot be written the household just made is removed, so no orphan stays.
export async function createHousehold(
  client: Client,
  userId: string,
  name: string,
  deps: HouseholdDeps,
): Promise<void> {
  const { identity, ip } = await identityAndIp(deps);
  const { data: created, error } = await client
    .from("households")
    .insert({ name: name.trim(), owner_user_id: userId })
    .select()
    .single();
  if (error) throw error;
  if (!created) throw new Error("Failed to create household");
  const { error: memberError } = await client.from("household_members").insert({
    household_id: created.id,
    user_id: userId,
    device_ids: [identity.device_id],
    joined_from_ip: ip,
  });
  if (memberError) {
    await client.from("households").delete().eq("id", created.id);
    throw memberError;
  }
}

export const IP_MISMATCH_TEXT =
  "This invite is for a specific home network — make sure you're connected to the same WiFi/router as the household owner.";

// Joins with an invite code; the answer is the text to show, or null.
export async function joinHousehold(client: Client, code: string, deps: HouseholdDeps): Promise<Foreign | null> {
  try {
    const { identity, ip } = await identityAndIp(deps);
    const { error } = await client.rpc("join_household", {
      p_invite_code: normalizeCode(code),
      p_client_ip: ip,
      p_device_id: identity.device_id,
    });
    if (error)
      return error.message?.includes("IP_MISMATCH") ? IP_MISMATCH_TEXT : message(error, "Failed to join household");
    return null;
  } catch (e) {
    return message(e, "Failed to join household");
  }
}

export async function createInvite(client: Client, householdId: string, userId: string, now: Date): Promise<void> {
  const { error } = await client.from("household_invites").insert({
    code: makeInviteCode(),
    household_id: householdId,
    created_by: userId,
    expires_at: new Date(now.getTime() + INVITE_LIFETIME_MS).toISOString(),
  });
  if (error) throw error;
}

export async function revokeInvite(client: Client, code: string): Promise<void> {
  const { error } = await client.from("household_invites").delete().eq("code", code);
  if (error) throw error;
}

// The owner's leaving ends the household; a member's removes only its row.
export async function leaveHousehold(client: Client, household: Household, userId: string): Promise<void> {
  const { error } = await client
    .from("household_members")
    .delete()
    .eq("household_id", household.id)
    .eq("user_id", userId);
  if (error) throw error;
  if (household.owner_user_id === userId) {
    const { error: e2 } = await client.from("households").delete().eq("id", household.id);
    if (e2) throw e2;
  }
}

export async function removeMember(client: Client, householdId: string, userId: string): Promise<void> {
  const { error } = await client
    .from("household_members")
    .delete()
    .eq("household_id", householdId)
    .eq("user_id", userId);
  if (error) throw error;
}

// The maker's join page for a code.
export function joinUrl(siteUrl: string, code: string): string {
  return `${siteUrl.replace(/\/+$/, "")}/join-household?code=${encodeURIComponent(code)}`;
}

export { message as errorText };
