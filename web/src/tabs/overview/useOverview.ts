// The overview's data and actions, taken from the frame.
import { useShell } from "../../shell/ShellProvider";
import type { OverviewViewProps } from "./overviewProps";

export function useOverview(): OverviewViewProps {
  const shell = useShell();
  return {
    data: shell.data,
    derived: shell.derived,
    manualTestRunning: shell.manualTestRunning,
    manualTestRanHere: shell.manualTestRanHere,
    onOpenTab: shell.setActiveTab,
    onOpenQuotaSetup: () => shell.openDialog("quotaSetup"),
    onRunSpeedTest: () => void shell.runSpeedTest(),
  };
}
