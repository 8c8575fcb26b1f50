// The checks of the four services: the reachability probe, the search for
// the best profile, and the notice when the provider blocks them all.
import { useCallback, useState } from "react";
import type { ShieldAutotuneResult, ShieldProbeResult } from "../../bridge/records";
import { autotuneShieldAddon, testShieldProbe } from "../../bridge/shield";
import { allBlocked, bestCandidate, failureText, gotThrough } from "./shieldModel";
import type { ShieldCore } from "./useShieldStatus";

export const BLOCKED_NOTICE =
  'Connection blocked by your internet provider. Recommended: Click "Find Best Connection" to fix it.';

export function useShieldChecks(core: ShieldCore, showProfile: (id: string) => void) {
  const { mounted, statusRef, take, poll } = core;
  const [testing, setTesting] = useState(false);
  const [probeResults, setProbeResults] = useState<ShieldProbeResult[] | null>(null);
  const [autotuning, setAutotuning] = useState(false);
  const [autotuneResult, setAutotuneResult] = useState<ShieldAutotuneResult | null>(null);
  const [blockedNotice, setBlockedNotice] = useState<string | null>(null);

  const clearBlocked = useCallback(() => setBlockedNotice(null), []);

  const checkReachability = useCallback(async () => {
    setTesting(true);
    try {
      const results = (await testShieldProbe()) ?? [];
      if (!mounted.current) return;
      setProbeResults(results);
      setBlockedNotice(allBlocked(results) && statusRef.current.running ? BLOCKED_NOTICE : null);
    } catch (e) {
      console.error("Probe test error:", e);
    } finally {
      if (mounted.current) setTesting(false);
    }
  }, [mounted, statusRef]);

  const findBestConnection = useCallback(async () => {
    setAutotuning(true);
    setAutotuneResult(null);
    setBlockedNotice(null);
    try {
      const result = await autotuneShieldAddon();
      if (mounted.current && result) {
        setAutotuneResult(result);
        if (result.active_status) take(result.active_status);
        // Nothing got through: the add-on keeps its profile, and so does the tab.
        if (gotThrough(result)) {
          showProfile(result.best_profile_id);
          const best = bestCandidate(result);
          if (best) setProbeResults(best.probes);
        }
      }
    } catch (e) {
      console.error("Auto-tune failed:", e);
      window.alert(`Auto-tune failed: ${failureText(e)}`);
    } finally {
      if (mounted.current) setAutotuning(false);
      void poll();
    }
  }, [mounted, take, poll, showProfile]);

  return {
    testing,
    probeResults,
    autotuning,
    autotuneResult,
    blockedNotice,
    clearBlocked,
    checkReachability,
    findBestConnection,
  };
}
