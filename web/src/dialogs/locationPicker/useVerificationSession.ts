// The phone check's verification session: made when the phone tab opens,
// counted down, and made anew when it runs out.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useCallback, useEffect, useState, type MutableRefObject } from "react";
import { KEYS, readStored } from "../../storage/storage";
import { store } from "./pickerSave";
import { newSessionId, secondsUntil } from "./pickerGeometry";

export interface VerificationSession {
  id: string;
  expiresAt: string;
}

export function useVerificationSession(
  active: boolean,
  client: SupabaseClient | null,
  phoneConfirmed: string | null,
  confirmedRef: MutableRefObject<boolean>,
) {
  const [session, setSession] = useState<VerificationSession | null>(null);
  const [secondsLeft, setSecondsLeft] = useState(0);
  const [creating, setCreating] = useState(false);
  const [sessionFailed, setSessionFailed] = useState(false);

  const createSession = useCallback(async () => {
    if (!client) {
      setSessionFailed(true);
      return;
    }
    setCreating(true);
    setSessionFailed(false);
    try {
      let device = readStored(KEYS.verificationDeviceId);
      if (!device) {
        device = newSessionId();
        store({ verificationDeviceId: device });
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
  }, [active, session, createSession, confirmedRef]);

  return { session, secondsLeft, creating, sessionFailed, createSession };
}
