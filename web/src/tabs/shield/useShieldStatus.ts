// The add-on's status as the tab knows it: the status remembered from the
// last visit, the 4-second poll, the profile picked for the next start, and
// the DPI telemetry the status triggers.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { submitDpiTelemetry } from "../../backend/telemetry";
import type { ShieldStatus } from "../../bridge/records";
import { getShieldAddonStatus } from "../../bridge/shield";
import { rawText } from "../../text/bidi";
import { FIRST_PROFILE, POLL_MS, readStoredStatus, storeStatus } from "./shieldModel";

// What every action needs: whether the tab still shows, the latest status and
// choice without waiting for a render, and the way to take a new status.
export interface ShieldCore {
  mounted: MutableRefObject<boolean>;
  statusRef: MutableRefObject<ShieldStatus>;
  selectedRef: MutableRefObject<string>;
  take(next: ShieldStatus | null | undefined): void;
  poll(): Promise<void>;
}

const documentHidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

export function useMounted(): MutableRefObject<boolean> {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

export function useProfileChoice() {
  const [selectedProfile, setSelectedProfile] = useState(FIRST_PROFILE);
  const selectedRef = useRef(selectedProfile);
  selectedRef.current = selectedProfile;

  // The add-on's profile is taken when it changes, so a poll that repeats it
  // does not undo a profile the user picked for the next start. A read without
  // a profile (the add-on stopped or slow to answer) changes nothing.
  const lastActiveProfile = useRef<string | null>(null);
  const follow = useCallback((active: string | null | undefined) => {
    if (active && active !== lastActiveProfile.current) {
      setSelectedProfile(active);
      selectedRef.current = active;
      lastActiveProfile.current = active;
    }
  }, []);

  const select = useCallback((id: string) => {
    setSelectedProfile(id);
    selectedRef.current = id;
  }, []);

  return { selectedProfile, setSelectedProfile, selectedRef, follow, select };
}

export function useShieldStatus(mounted: MutableRefObject<boolean>, follow: (active: string | null) => void) {
  const [status, setStatus] = useState<ShieldStatus>(readStoredStatus);
  const [loading, setLoading] = useState(true);
  const statusRef = useRef(status);
  statusRef.current = status;

  const take = useCallback(
    (next: ShieldStatus | null | undefined) => {
      if (!next || !mounted.current) return;
      setStatus(next);
      storeStatus(next);
      follow(rawText(next.active_profile));
    },
    [mounted, follow],
  );

  const poll = useCallback(async () => {
    try {
      take(await getShieldAddonStatus());
    } catch (e) {
      console.error("Failed to get shield addon status:", e);
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, [mounted, take]);

  useEffect(() => {
    void poll();
    const timer = setInterval(() => {
      if (!documentHidden()) void poll();
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [poll]);

  return { status, loading, statusRef, take, poll };
}

// The backend hears that the shield works; the submitter keeps 12 hours
// between accepted reports.
export function useDpiTelemetry(status: ShieldStatus, loading: boolean) {
  const { running, isp_detected: isp, country_detected: country, active_profile: profile } = status;
  useEffect(() => {
    if (loading || !running || !isp) return;
    void submitDpiTelemetry({
      isp,
      country: country || "EG",
      technique: rawText(profile) || "split_sni",
      status: "bypassed",
      source: "desktop_app",
    });
  }, [loading, running, isp, country, profile]);
}
