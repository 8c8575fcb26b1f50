// The speed test a user starts: one at a time, its result held beside the
// refreshed data.
import { useCallback, useRef, useState, type MutableRefObject } from "react";
import { triggerManualSpeedTest } from "../bridge/network";
import type { PutData } from "./shellTypes";

export function useManualSpeedRun(
  put: PutData,
  refreshRef: MutableRefObject<(showIndicator?: boolean) => Promise<void>>,
) {
  const [manualTestRunning, setManualTestRunning] = useState(false);
  const [manualTestRanHere, setManualTestRanHere] = useState(false);
  const testRunning = useRef(false);

  const runSpeedTest = useCallback(async () => {
    if (testRunning.current) return;
    testRunning.current = true;
    setManualTestRunning(true);
    put("lastManualResult", null);
    try {
      const result = await triggerManualSpeedTest();
      put("lastManualResult", result);
      setManualTestRanHere(true);
      void refreshRef.current(false);
    } catch (e) {
      console.error("Speed test error:", e);
    } finally {
      testRunning.current = false;
      setManualTestRunning(false);
    }
  }, [put, refreshRef]);

  return { manualTestRunning, manualTestRanHere, runSpeedTest };
}
