// The status column's data and actions, taken from the frame, with a clock
// that moves its relative times on by themselves.
import { useEffect, useState } from "react";
import { useShell } from "../../shell/ShellProvider";
import type { StatusColumnViewProps } from "./overviewProps";

function useTick(periodMs: number) {
  const [, setTick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setTick((n) => n + 1), periodMs);
    return () => clearInterval(timer);
  }, [periodMs]);
}

export function useStatusColumn(): StatusColumnViewProps {
  const shell = useShell();
  useTick(15_000);
  return {
    data: shell.data,
    derived: shell.derived,
    manualTestRanHere: shell.manualTestRanHere,
    nowMs: Date.now(),
    onOpenTab: shell.setActiveTab,
    onOpenQuotaSetup: () => shell.openDialog("quotaSetup"),
    onOpenAutoDownload: () => shell.openDialog("autoDownload"),
  };
}
