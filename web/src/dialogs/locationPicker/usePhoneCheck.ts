// The phone check: a verification session shown as a QR code, renewed when
// it runs out, and watched until the hosted backend reports the phone's
// district.
import type { RealtimeChannel, SupabaseClient } from "@supabase/supabase-js";
import { useCallback, useEffect, useRef, useState } from "react";
import { pageSettings } from "../../backend/settings";
import { saveToProgram, store, writeProfile } from "./pickerSave";
import { isForSession, newSessionId, secondsUntil } from "./pickerGeometry";
import type { LocationAndIsp } from "../../bridge/settings";

// What the dialog does with a district the phone confirmed.
export interface PhoneFinish {
  saveArgs(district: string): LocationAndIsp;
  failed(text: string): void;
  labelOf(district: string): string;
  done(district: string, label: string): void;
}

export function usePhoneCheck(active: boolean, client: SupabaseClient | null, pollMs: number, finish: PhoneFinish) {
  const [session, setSession] = useState<{ id: string; expiresAt: string } | null>(null);
  const [secondsLeft, setSecondsLeft] = useState(0);
  const [creating, setCreating] = useState(false);
  const [sessionFailed, setSessionFailed] = useState(false);
  const [phoneConfirmed, setPhoneConfirmed] = useState<string | null>(null);
  const [phoneSecs, setPhoneSecs] = useState(0);
  const confirmedRef = useRef(false);

  const createSession = useCallback(async () => {
    if (!client) {
      setSessionFailed(true);
      return;
    }
    setCreating(true);
    setSessionFailed(false);
    try {
      let device = localStorage.getItem("broltSessionId");
      if (!device) {
        device = newSessionId();
        store({ broltSessionId: device });
      }
      const { data, error } = await client.functions.invoke("create-verification-session", {
        body: { device_or_session: device },
      });
      if (!error && data?.ok === true && data.session_id) {
        setSession({ id: String(data.session_id), expiresAt: String(data.expires_at ?? "") });
        setSecondsLeft(secondsUntil(data.expires_at ?? null, Date.now()));
        console.log("[LocationPicker] Session created:", data.session_id);
      } else {
        console.warn("[LocationPicker] Session creation returned error:", error ?? data);
        setSession(null);
        setSessionFailed(true);
      }
    } catch (e) {
      console.error("[LocationPicker] Failed to create verification session:", e);
      setSession(null);
      setSessionFailed(true);
    } finally {
      setCreating(false);
    }
  }, [client]);

  useEffect(() => {
    if (active && !session && !creating && !sessionFailed && !phoneConfirmed) void createSession();
  }, [active, session, creating, sessionFailed, phoneConfirmed, createSession]);

  // The countdown, and a new session when it runs out.
  useEffect(() => {
    if (!active || !session) return;
    const tick = () => {
      const left = secondsUntil(session.expiresAt, Date.now());
      setSecondsLeft(left);
      if (left === 0 && !confirmedRef.current) void createSession();
    };
    tick();
    const id = window.setInterval(tick, 1000);
    return () => window.clearInterval(id);
  }, [active, session, createSession]);

  useEffect(() => {
    if (!active) {
      setPhoneSecs(0);
      return;
    }
    const id = window.setInterval(() => setPhoneSecs((s) => s + 1), 1000);
    return () => window.clearInterval(id);
  }, [active]);

  // Checks of the session: a poll, the live channel, the broadcast channel
  // and the storage event. All end with the tab, the dialog or the session.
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
      const district = String(row.district);
      const method = row.method ? String(row.method) : "phone_gps";
      try {
        await saveToProgram(finish.saveArgs(district));
      } catch (e) {
        console.error("[LocationPicker] Confirmation error:", e);
        finish.failed(typeof e === "string" ? e : String(e));
        return;
      }
      setPhoneConfirmed(district);
      store({
        broltSelectedDistrict: district,
        broltLocationVerified: "true",
        broltLocationConfirmed: "true",
        broltLocationMethod: method,
      });
      window.dispatchEvent(new Event("broltDistrictChanged"));
      window.dispatchEvent(new CustomEvent("broltLocationVerified", { detail: { district, method } }));
      await writeProfile(client, district, method).catch(() => {});
      const districtLabel = finish.labelOf(district);
      window.setTimeout(() => finish.done(district, districtLabel), 2000);
    };
    const poll = window.setInterval(() => void check(), pollMs);
    let channel: RealtimeChannel | null = null;
    try {
      channel = client
        .channel(`loc_sync:${sessionId}`, { config: { broadcast: { self: false } } })
        .on("broadcast", { event: "LOCATION_VERIFIED" }, () => void check())
        .subscribe();
    } catch (e) {
      console.warn("[LocationPicker] Live channel unavailable:", e);
    }
    let local: BroadcastChannel | null = null;
    if (typeof BroadcastChannel !== "undefined") {
      local = new BroadcastChannel("brolt_location_sync");
      local.onmessage = (e: MessageEvent) => {
        const m = e.data as { type?: string; sessionId?: unknown } | null;
        if (m?.type === "LOCATION_VERIFIED" && isForSession(sessionId, m.sessionId)) void check();
      };
    }
    const onStorage = (e: StorageEvent) => {
      if (e.key !== "brolt_gps_sync_event" || !e.newValue) return;
      try {
        const m = JSON.parse(e.newValue) as { districtId?: unknown; sessionId?: unknown };
        if (m?.districtId && isForSession(sessionId, m.sessionId)) void check();
      } catch {
        // not ours
      }
    };
    window.addEventListener("storage", onStorage);
    return () => {
      stopped = true;
      window.clearInterval(poll);
      if (channel) void client.removeChannel(channel);
      local?.close();
      window.removeEventListener("storage", onStorage);
    };
  }, [active, session, client, pollMs]); // eslint-disable-line react-hooks/exhaustive-deps

  const verifyUrl = session
    ? `${pageSettings().makerSiteUrl.replace(/\/+$/, "")}/verify-gps?session=${encodeURIComponent(session.id)}`
    : "";

  return { session, secondsLeft, creating, sessionFailed, phoneConfirmed, phoneSecs, createSession, verifyUrl };
}
