// The manual speed test: its phase while it runs, then its result or error.
import { useEffect, useRef, useState } from "react";
import { triggerManualSpeedTest } from "../../bridge/network";
import type { BenchmarkResult } from "../../bridge/records";
import { PHASE_TIMES, errorText, type Phase } from "./speedView";

export function useSpeedRun(onRefresh: () => void) {
  const [running, setRunning] = useState(false);
  const [phase, setPhase] = useState<Phase>("idle");
  const [result, setResult] = useState<BenchmarkResult | null>(null);
  const [testError, setTestError] = useState<string | null>(null);
  const timers = useRef<number[]>([]);

  useEffect(() => () => timers.current.forEach((id) => window.clearTimeout(id)), []);

  const runTest = async () => {
    setRunning(true);
    setTestError(null);
    setResult(null);
    setPhase("ping");
    timers.current = PHASE_TIMES.map(({ phase: next, afterMs }) => window.setTimeout(() => setPhase(next), afterMs));
    try {
      const r = await triggerManualSpeedTest();
      setResult(r);
      onRefresh();
    } catch (e) {
      setTestError(errorText(e));
    } finally {
      timers.current.forEach((id) => window.clearTimeout(id));
      timers.current = [];
      setRunning(false);
      setPhase("idle");
    }
  };

  return { running, phase, result, testError, runTest };
}
