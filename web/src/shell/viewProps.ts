// What the frame hands each view. The tabs, the widget and the dialogs are
// built against these; the frame owns the data and the actions.
import type {
  ConnectionMeta,
  Config,
  DownloaderStats,
  PingSample,
  QuotaAndPauseStatus,
  ServiceStatus,
  SpeedTestRecord,
  UpdateInfo,
  UsageTotals,
} from "../bridge/records";
import type { SignedInUser } from "./services";
import type { IspAccountRow } from "../backend/queries";
import type { ShellData } from "./shellTypes";
import type { Foreign } from "../text/bidi";

export type Refresh = () => void;

// The widget shows these of the frame's data as they stand.
type WidgetData =
  | "usage"
  | "latency"
  | "speed"
  | "quota"
  | "service"
  | "outage"
  | "lastManualResult"
  | "downloaderStats"
  | "usageError"
  | "latencyError"
  | "speedError";

export interface CompactViewProps extends Pick<ShellData, WidgetData> {
  onDismissOutage: (id: number) => void;
  onRefresh: Refresh;
  refreshing: boolean;
  manualTestRunning: boolean;
  onRunTest: () => Promise<void>;
  unlimited: boolean;
  quotaSetupRequired: boolean;
  // The saved plan, and whether the usage cannot be read and none was read
  // before (Derived).
  plan?: Config | null;
  quotaUnread?: boolean;
  usageUnread?: boolean;
  resetDay?: number | null;
  // Only in beta mode.
  onOpenBetaChecklist?: () => void;
  connectionMeta: ConnectionMeta | null;
  availableUpdate: UpdateInfo | null;
  recentlyUpdated: boolean;
  onApplyUpdate: () => void;
}

export interface UsageTabProps {
  usage: UsageTotals | null;
  onRefresh: Refresh;
  refreshing: boolean;
  quickFilter: string;
  onQuickFilter: (filter: string) => void;
  service: ServiceStatus | null;
  quota: QuotaAndPauseStatus | null;
  // The saved plan, and whether the usage cannot be read (Derived).
  plan?: Config | null;
  usageUnread?: boolean;
  onOpenQuotaSetup: () => void;
}

export interface DownloadsTabProps {
  latestPing: number | null;
  latestDownloadMbps: number | null;
  // Opens the frame's auto-downloader dialog.
  onOpenAutoDownload: () => void;
}

export interface SpeedTabProps {
  latency: PingSample[];
  speed: SpeedTestRecord[];
  // The program's message while it cannot read the speed tests.
  speedError: string | null;
  onRefresh: Refresh;
}

export interface LatencyTabProps {
  latency: PingSample[];
  // The program's message while it cannot read the ping samples.
  latencyError: string | null;
  onRefresh: Refresh;
  detectedIspName: Foreign;
  detectedCountry: Foreign | null;
  district: Foreign | null;
}

export interface QuotaTabProps {
  quota: QuotaAndPauseStatus | null;
  // The saved plan, and whether the usage cannot be read (Derived).
  plan?: Config | null;
  quotaUnread?: boolean;
  resetDay?: number | null;
  usage: UsageTotals | null;
  onRefresh: Refresh;
  unlimited: boolean;
  syncedRow: IspAccountRow | null;
  user: SignedInUser | null;
  onOpenQuotaSetup: () => void;
  detectedIspName: Foreign;
  detectedCountry: Foreign | null;
}

export interface HouseholdTabProps {
  user: SignedInUser | null;
  syncedRow: IspAccountRow | null;
  onOpenSignIn: () => void;
}

export interface OptimizerTabProps {
  unlimited: boolean;
}

export type ShieldTabProps = Record<string, never>;

export interface SettingsTabProps {
  user: SignedInUser | null;
  syncedRow: IspAccountRow | null;
  onSaved: Refresh;
  onOpenQuotaSetup: () => void;
}

export interface QuotaSetupModalProps {
  open: boolean;
  onClose: () => void;
  // A refresh without the indicator.
  onSaved: Refresh;
  config: Config | null;
  detectedIspName: Foreign;
  detectedCountry: Foreign | null;
}

export interface AutoDownloaderModalProps {
  open: boolean;
  onClose: () => void;
  downloaderStats: DownloaderStats | null;
  onReread: () => void;
}

export interface AuthModalProps {
  open: boolean;
  onClose: () => void;
}

export interface BetaConsentProps {
  open: boolean;
  onAccepted: () => void;
}

export interface BetaModalProps {
  open: boolean;
  onClose: () => void;
  // The pages' backend client, when there is one.
  backend: unknown;
  userId: string | null;
  // One more run of the checklist's sync; the dialog reloads after it.
  onRecheck: () => Promise<unknown> | void;
}
