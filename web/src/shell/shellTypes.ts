// The frame's shared state as every view sees it through useShell.
import type {
  BenchmarkResult,
  Config,
  ConnectionMeta,
  DownloadTask,
  DownloaderStats,
  OptimizerAudit,
  OutageNotification,
  PingSample,
  QuotaAndPauseStatus,
  ServiceStatus,
  ShieldStatus,
  SpeedTestRecord,
  UpdateInfo,
  UsageTotals,
} from "../bridge/records";
import type { Derived } from "./derived";
import type { QuotaPolicy, ShellServices, SignedInUser } from "./services";
import type { IspAccountRow } from "../backend/queries";
import type { PageQuery } from "./windowIdentity";

export interface ShellData {
  usage: UsageTotals | null;
  latency: PingSample[];
  speed: SpeedTestRecord[];
  quota: QuotaAndPauseStatus | null;
  // The saved plan: the quota status's settings record, else the settings
  // file's while that status cannot be read.
  plan: Config | null;
  service: ServiceStatus | null;
  outage: OutageNotification | null;
  meta: ConnectionMeta | null;
  downloaderStats: DownloaderStats | null;
  shieldStatus: ShieldStatus | null;
  currentDownload: DownloadTask | null;
  syncedRow: IspAccountRow | null;
  audit: OptimizerAudit | null;
  lastManualResult: BenchmarkResult | null;
  // The program's message while it cannot read the usage figures (a damaged
  // or unreadable database); the figures shown are then the last it read,
  // or none.
  usageError: string | null;
  // The program's message while it cannot read the latency samples or the
  // speed tests; the lists are then the last it read, or empty.
  latencyError: string | null;
  speedError: string | null;
}

export const emptyData: ShellData = {
  usage: null,
  latency: [],
  speed: [],
  quota: null,
  plan: null,
  service: null,
  outage: null,
  meta: null,
  downloaderStats: null,
  shieldStatus: null,
  currentDownload: null,
  syncedRow: null,
  audit: null,
  lastManualResult: null,
  usageError: null,
  latencyError: null,
  speedError: null,
};

export type DialogName = "auth" | "accountMenu" | "beta" | "consent" | "autoDownload" | "quotaSetup";

export type PutData = <K extends keyof ShellData>(key: K, value: ShellData[K]) => void;

export interface Shell {
  query: PageQuery;
  label: string;
  isDashboard: boolean;
  betaMode: boolean;
  activeTab: string;
  setActiveTab(tab: string): void;
  data: ShellData;
  derived: Derived;
  user: SignedInUser | null;
  services: ShellServices;
  version: string | null; // null until the program has told it
  update: UpdateInfo | null;
  recentlyUpdated: boolean;
  updateBannerDismissed: boolean;
  recentBannerDismissed: boolean;
  staging: boolean;
  broadbandMode: string;
  policy: QuotaPolicy | null;
  visible: boolean;
  autoSuspend: boolean;
  suspended: boolean;
  refreshing: boolean;
  manualTestRunning: boolean;
  manualTestRanHere: boolean;
  usageFilter: string;
  setUsageFilter(filter: string): void;
  dialogs: Record<DialogName, boolean>;
  openDialog(name: DialogName): void;
  closeDialog(name: DialogName): void;
  refresh(showIndicator?: boolean): Promise<void>;
  runSpeedTest(): Promise<void>;
  dismissOutage(): Promise<void>;
  checkForUpdates(): Promise<void>;
  applyUpdate(): Promise<void>;
  dismissUpdateBanner(): void;
  dismissRecentBanner(): void;
  rereadDownloaderStats(): Promise<void>;
  // A refresh, and word to the other window, after a plan was saved.
  planSaved(): void;
  minimizeWindow(): Promise<void>;
  closeToTray(): Promise<void>;
}
