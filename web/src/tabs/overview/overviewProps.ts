// What the overview's panels and the status column are drawn from: the
// frame's data and the actions their buttons take.
import type { Derived } from "../../shell/derived";
import type { ShellData } from "../../shell/ShellProvider";
import type { TabId } from "../../shell/tabs";

export interface OverviewViewProps {
  data: ShellData;
  derived: Derived;
  manualTestRunning: boolean;
  manualTestRanHere: boolean;
  onOpenTab: (tab: TabId) => void;
  onOpenQuotaSetup: () => void;
  onRunSpeedTest: () => void;
}

export interface StatusColumnViewProps {
  data: ShellData;
  derived: Derived;
  manualTestRanHere: boolean;
  nowMs: number;
  onOpenTab: (tab: TabId) => void;
  onOpenQuotaSetup: () => void;
  onOpenAutoDownload: () => void;
}
