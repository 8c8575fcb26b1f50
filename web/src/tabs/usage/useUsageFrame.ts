// The chosen timeframe and the program's record for it. The frame's record
// refreshes the totals; the list stays the one this tab asked for, so a
// day's list is never replaced by the cycle's.
import { useEffect, useRef, useState } from "react";
import type { UsageTotals } from "../../bridge/records";
import { getNetworkUsageTotals } from "../../bridge/usage";
import { mergeShellRecord, timeframe, type TimeframeId } from "./usageModel";

export function useUsageFrame(shellRecord: UsageTotals | null, onRefresh: () => void) {
  const [frame, setFrame] = useState<TimeframeId>("daily");
  const [displayed, setDisplayed] = useState<UsageTotals | null>(shellRecord);
  const [loading, setLoading] = useState(false);

  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setDisplayed((d) => mergeShellRecord(shellRecord, d));
  }, [shellRecord, frame]);

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const fetchFrame = async (id: TimeframeId) => {
    setLoading(true);
    try {
      const answer = await getNetworkUsageTotals(timeframe(id).sent);
      if (answer && mounted.current) setDisplayed(answer);
    } catch (e) {
      console.error("Failed to fetch usage for timeframe:", e);
    } finally {
      if (mounted.current) setLoading(false);
    }
  };

  // The frame's own record lists the cycle's programs; the daily view asks
  // for the day's.
  useEffect(() => {
    void fetchFrame("daily");
  }, []);

  const pick = (id: TimeframeId) => {
    setFrame(id);
    void fetchFrame(id);
  };
  const refresh = () => {
    onRefresh();
    void fetchFrame(frame);
  };

  return { frame, displayed, loading, pick, refresh };
}
