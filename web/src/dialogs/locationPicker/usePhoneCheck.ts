// The phone check: a verification session shown as a QR code, renewed when
// it runs out, and watched until the hosted backend reports the phone's
// district.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useEffect, useRef, useState } from "react";
import { pageSettings } from "../../backend/settings";
import { useSessionWatch, type PhoneFinish } from "./useSessionWatch";
import { useVerificationSession } from "./useVerificationSession";

export type { PhoneFinish } from "./useSessionWatch";

// Seconds spent on the phone tab, for the direct link offered after a while.
function useSecondsWhile(active: boolean): number {
  const [secs, setSecs] = useState(0);
  useEffect(() => {
    if (!active) {
      setSecs(0);
      return;
    }
    const id = window.setInterval(() => setSecs((s) => s + 1), 1000);
    return () => window.clearInterval(id);
  }, [active]);
  return secs;
}

export function usePhoneCheck(active: boolean, client: SupabaseClient | null, pollMs: number, finish: PhoneFinish) {
  const [phoneConfirmed, setPhoneConfirmed] = useState<string | null>(null);
  const confirmedRef = useRef(false);
  const { session, secondsLeft, creating, sessionFailed, createSession } = useVerificationSession(
    active,
    client,
    phoneConfirmed,
    confirmedRef,
  );
  const phoneSecs = useSecondsWhile(active);
  useSessionWatch(active, session, client, pollMs, confirmedRef, setPhoneConfirmed, finish);

  const verifyUrl = session
    ? `${pageSettings().makerSiteUrl.replace(/\/+$/, "")}/verify-gps?session=${encodeURIComponent(session.id)}`
    : "";

  return { session, secondsLeft, creating, sessionFailed, phoneConfirmed, phoneSecs, createSession, verifyUrl };
}
