// Watching a verification session until the hosted backend reports the
// phone's district, then keeping that district everywhere it belongs.
import type { RealtimeChannel, SupabaseClient } from "@supabase/supabase-js";
import { useEffect, type MutableRefObject } from "react";
import type { LocationAndIsp } from "../../bridge/settings";
import { saveToProgram, store, writeProfile } from "./pickerSave";
import { KEYS } from "../../storage/storage";
import { isForSession } from "./pickerGeometry";
import type { VerificationSession } from "./useVerificationSession";

// What the dialog does with a district the phone confirmed.
export interface PhoneFinish {
  saveArgs(district: string): LocationAndIsp;
  failed(text: string): void;
  labelOf(district: string): string;
  done(district: string, label: string): void;
}

// The program's save first: nothing may say "verified" when it failed.
async function keepPhoneDistrict(
  client: SupabaseClient,
  district: string,
  method: string,
  finish: PhoneFinish,
  confirmed: (district: string) => void,
) {
  try {
    await saveToProgram(finish.saveArgs(district));
  } catch (e) {
    console.error("[LocationPicker] Confirmation error:", e);
    finish.failed(typeof e === "string" ? e : String(e));
    return;
  }
  confirmed(district);
  store({
    selectedDistrict: district,
    locationVerified: "true",
    locationConfirmed: "true",
    locationMethod: method,
  });
  window.dispatchEvent(new Event("broltDistrictChanged"));
  window.dispatchEvent(new CustomEvent("broltLocationVerified", { detail: { district, method } }));
  await writeProfile(client, district, method).catch(() => {});
  const districtLabel = finish.labelOf(district);
  window.setTimeout(() => finish.done(district, districtLabel), 2000);
}

// What may say the session changed: a poll, the live channel, the broadcast
// channel and the storage event. Returns what stops them all.
function listenForSession(client: SupabaseClient, sessionId: string, pollMs: number, check: () => void) {
  const poll = window.setInterval(check, pollMs);
  let channel: RealtimeChannel | null = null;
  try {
    channel = client
      .channel(`loc_sync:${sessionId}`, { config: { broadcast: { self: false } } })
      .on("broadcast", { event: "LOCATION_VERIFIED" }, check)
      .subscribe();
  } catch (e) {
    console.warn("[LocationPicker] Live channel unavailable:", e);
  }
  let local: BroadcastChannel | null = null;
  if (typeof BroadcastChannel !== "undefined") {
    local = new BroadcastChannel("brolt_location_sync");
    local.onmessage = (e: MessageEvent) => {
      const m = e.data as { type?: string; sessionId?: unknown } | null;
      if (m?.type === "LOCATION_VERIFIED" && isForSession(sessionId, m.sessionId)) check();
    };
  }
  const onStorage = (e: StorageEvent) => {
    if (e.key !== KEYS.gpsSyncEvent || !e.newValue) return;
    try {
      const m = JSON.parse(e.newValue) as { districtId?: unknown; sessionId?: unknown };
      if (m?.districtId && isForSession(sessionId, m.sessionId)) check();
    } catch {
      // not ours
    }
  };
  window.addEventListener("storage", onStorage);
  return () => {
    window.clearInterval(poll);
    if (channel) void client.removeChannel(channel);
    local?.close();
    window.removeEventListener("storage", onStorage);
  };
}

// Checks of the session end with the tab, the dialog or the session.
export function useSessionWatch(
  active: boolean,
  session: VerificationSession | null,
  client: SupabaseClient | null,
  pollMs: number,
  confirmedRef: MutableRefObject<boolean>,
  confirmed: (district: string) => void,
  finish: PhoneFinish,
) {
  useEffect(() => {
    if (!active || !session || !client) return;
    let stopped = false;
    const sessionId = session.id;
    const check = async () => {
      if (stopped || confirmedRef.current) return;
      const { data, error } = await client.rpc("get_verification_session_status", { p_session_id: sessionId });
      if (error || stopped || confirmedRef.current) return;
      const row = Array.isArray(data) ? data[0] : data;
      if (!row?.consumed || !row.district) return;
      confirmedRef.current = true;
      stopped = true;
      const method = row.method ? String(row.method) : "phone_gps";
      await keepPhoneDistrict(client, String(row.district), method, finish, confirmed);
    };
    const stopListening = listenForSession(client, sessionId, pollMs, () => void check());
    return () => {
      stopped = true;
      stopListening();
    };
  }, [active, session, client, pollMs]); // eslint-disable-line react-hooks/exhaustive-deps
}
