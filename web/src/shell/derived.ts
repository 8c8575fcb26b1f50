// Values every view shares, computed from the frame's data on each render.
import type {
  BenchmarkResult,
  Config,
  ConnectionMeta,
  DownloaderStats,
  PingSample,
  QuotaAndPauseStatus,
  SpeedTestRecord,
  UsageTotals,
} from "../bridge/records";
import type { QuotaPolicy } from "./services";
import type { IspAccountRow } from "../backend/queries";
import { rawText, type Foreign } from "../text/bidi";

export const GIB = 2 ** 30;

const PLACEHOLDERS = new Set(["Auto-detected ISP", "Detected City", "Unknown", "—"]);

export function isPlaceholder(text: Foreign | null | undefined): boolean {
  return !text || PLACEHOLDERS.has(rawText(text));
}

// A test that measured nothing: its row holds zeros, not a speed.
export const testFailed = (status: string | null | undefined) => status === "test_failed";

// What a test run from these windows says of itself: its row may have
// missed the history (a database that could not take it). `tight` is for a
// status tile's one short line.
export const justRanKey = (result: BenchmarkResult | null | undefined, tight = false) =>
  result?.stored !== false ? "overview.completedJustNow" : tight ? "glance.notStored" : "overview.completedNotStored";

export interface DerivedInputs {
  connectionMeta: ConnectionMeta | null;
  stored: {
    isp: Foreign | null;
    as: Foreign | null;
    org: Foreign | null;
    country: Foreign | null;
    quotaSetupCompleted: string | null;
  };
  policy: QuotaPolicy | null;
  syncedRow: IspAccountRow | null;
  quotaStatus: QuotaAndPauseStatus | null;
  // The saved plan the shell holds (the status's record, else the settings
  // file's); without one, the status's own record and figures.
  plan?: Config | null;
  usage?: UsageTotals | null;
  // The program's message while the usage figures cannot be read.
  usageError?: string | null;
  // The program's messages while the histories cannot be read.
  latencyError?: string | null;
  speedError?: string | null;
  broadbandMode: string;
  speedHistory: SpeedTestRecord[];
  latencyHistory: PingSample[];
  lastManualResult: BenchmarkResult | null;
  downloaderStats: DownloaderStats | null;
  nowSeconds: number;
  recognizeIsp: (isp: Foreign, as: Foreign, org: Foreign, hint: string) => string | null;
}

export interface Derived {
  ispCandidate: Foreign | null;
  detectedIspName: Foreign;
  syncedMatch: boolean;
  uncappedRow: boolean;
  quotaGb: number;
  usedGb: number;
  remainingGb: number;
  totalGb: number;
  planSet: boolean;
  syncedActive: boolean;
  unlimited: boolean;
  quotaSetupRequired: boolean;
  // The day of the month the cycle renews, from the saved plan.
  resetDay: number | null;
  // The usage figures cannot be read and none were read before: the views
  // show them as unknown, never as zeros.
  quotaUnread: boolean;
  usageUnread: boolean;
  // A history cannot be read and none was read before: no view says that
  // nothing was recorded.
  speedUnread: boolean;
  latencyUnread: boolean;
  detectedCountry: Foreign | null;
  // The newest speed row that measured something: a failed test's zeros are
  // no figures.
  newestSpeedRow: SpeedTestRecord | null;
  newestSample: PingSample | null;
  hasSpeedResult: boolean;
  // The newest test (this page's, else the newest row) failed.
  lastTestFailed: boolean;
  downloadMbps: number;
  uploadMbps: number;
  pingMs: number;
  jitterMs: number;
  extensionLive: boolean;
}

const present = (v: number | null | undefined): v is number => typeof v === "number";

// The day the program's cycle renews on: the provider's renewal day under
// Smart Quota, else the plan's; 0 counts as the 1st, and a day past a
// month's end falls on its last day.
export function planResetDay(plan: Pick<Config, "broadband_mode" | "smart_reset_day" | "reset_day">): number {
  const day = plan.broadband_mode === "auto" && plan.smart_reset_day != null ? plan.smart_reset_day : plan.reset_day;
  return Math.min(31, Math.max(1, Math.trunc(day || 1)));
}

export function deriveValues(i: DerivedInputs): Derived {
  const metaIsp = i.connectionMeta?.isp ?? null;
  const ispCandidate = !isPlaceholder(metaIsp) ? metaIsp : !isPlaceholder(i.stored.isp) ? i.stored.isp : null;
  const detectedIspName = ispCandidate
    ? i.recognizeIsp(ispCandidate, i.stored.as ?? "", i.stored.org ?? "", i.policy?.code ?? "") || ispCandidate
    : "Detecting ISP...";

  const row = i.syncedRow;
  const rowIsp = (rawText(row?.isp) ?? "").toLowerCase();
  const name = rawText(detectedIspName).toLowerCase();
  const syncedMatch = !!row && !isPlaceholder(detectedIspName) && (rowIsp.includes(name) || name.includes(rowIsp));
  const uncappedRow = row?.has_quota_cap === false;

  const plan = i.plan ?? i.quotaStatus?.config ?? null;
  const quotaGb = (i.plan ? i.plan.quota_bytes : (i.quotaStatus?.monthly_quota_bytes ?? 0)) / GIB;
  const usedGb =
    syncedMatch && present(row!.used_gb) ? row!.used_gb : i.quotaStatus ? (i.quotaStatus.used_bytes ?? 0) / GIB : 0;
  const remainingGb =
    syncedMatch && !uncappedRow && present(row!.remaining_gb) ? row!.remaining_gb : Math.max(0, quotaGb - usedGb);
  const syncedQuota = syncedMatch && !uncappedRow && present(row!.quota_gb) && row!.quota_gb !== 0;
  const totalGb = Math.max(syncedQuota ? row!.quota_gb! : quotaGb, remainingGb + usedGb);

  const setupDone = plan?.quota_setup_completed === true || i.stored.quotaSetupCompleted === "true";
  const planSet = setupDone && (syncedQuota || quotaGb > 0);
  const syncedActive = syncedMatch && !!row;

  const policyUncapped = !!i.policy && !i.policy.hasQuotaCap;
  const unlimited = syncedActive
    ? !row!.has_quota_cap
    : i.broadbandMode === "unlimited" ||
      plan?.broadband_mode === "unlimited" ||
      (policyUncapped && !planSet) ||
      (i.broadbandMode === "auto" && policyUncapped);
  const quotaSetupRequired = !unlimited && !planSet && !syncedActive;

  const newestSpeedRow = i.speedHistory.find((r) => !testFailed(r.throttle_status)) ?? null;
  const newestSample = i.latencyHistory.length ? i.latencyHistory[i.latencyHistory.length - 1] : null;
  const lastTestFailed = i.lastManualResult
    ? testFailed(i.lastManualResult.status)
    : testFailed(i.speedHistory[0]?.throttle_status);
  const manual = i.lastManualResult && !testFailed(i.lastManualResult.status) ? i.lastManualResult : null;
  const hasSpeedResult = !!manual || !!newestSpeedRow;

  const stats = i.downloaderStats;
  const ping = stats?.last_extension_ping ?? 0;

  return {
    ispCandidate,
    detectedIspName,
    syncedMatch,
    uncappedRow,
    quotaGb,
    usedGb,
    remainingGb,
    totalGb,
    planSet,
    syncedActive,
    unlimited,
    quotaSetupRequired,
    resetDay: plan ? planResetDay(plan) : null,
    quotaUnread: !!i.usageError && !i.quotaStatus,
    usageUnread: !!i.usageError && !i.usage,
    speedUnread: !!i.speedError && i.speedHistory.length === 0,
    latencyUnread: !!i.latencyError && i.latencyHistory.length === 0,
    detectedCountry: i.policy?.code || i.stored.country || null,
    newestSpeedRow,
    newestSample,
    hasSpeedResult,
    lastTestFailed,
    downloadMbps: manual?.download_mbps ?? newestSpeedRow?.download_mbps ?? 0,
    uploadMbps: manual?.upload_mbps ?? newestSpeedRow?.upload_mbps ?? 0,
    pingMs: manual?.ping_ms ?? newestSpeedRow?.ping_ms ?? newestSample?.ping_ms ?? 0,
    jitterMs: manual?.jitter_ms ?? newestSpeedRow?.jitter_ms ?? newestSample?.jitter_ms ?? 0,
    extensionLive: ping > 0 && i.nowSeconds - ping < 300,
  };
}
