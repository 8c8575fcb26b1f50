// Values every view shares, computed from the frame's data on each render.
import type {
  BenchmarkResult,
  ConnectionMeta,
  DownloaderStats,
  PingSample,
  QuotaAndPauseStatus,
  SpeedTestRecord,
} from "../bridge/records";
import type { QuotaPolicy } from "./services";
import type { IspAccountRow } from "../backend/queries";

export const GIB = 2 ** 30;

const PLACEHOLDERS = new Set(["Auto-detected ISP", "Detected City", "Unknown", "—"]);

export function isPlaceholder(text: string | null | undefined): boolean {
  return !text || PLACEHOLDERS.has(text);
}

// A test that measured nothing: its row holds zeros, not a speed.
export const testFailed = (status: string | null | undefined) => status === "test_failed";

export interface DerivedInputs {
  connectionMeta: ConnectionMeta | null;
  stored: {
    isp: string | null;
    as: string | null;
    org: string | null;
    country: string | null;
    quotaSetupCompleted: string | null;
  };
  policy: QuotaPolicy | null;
  syncedRow: IspAccountRow | null;
  quotaStatus: QuotaAndPauseStatus | null;
  broadbandMode: string;
  speedHistory: SpeedTestRecord[];
  latencyHistory: PingSample[];
  lastManualResult: BenchmarkResult | null;
  downloaderStats: DownloaderStats | null;
  nowSeconds: number;
  recognizeIsp: (isp: string, as: string, org: string, hint: string) => string | null;
}

export interface Derived {
  ispCandidate: string | null;
  detectedIspName: string;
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
  detectedCountry: string | null;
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

export function deriveValues(i: DerivedInputs): Derived {
  const metaIsp = i.connectionMeta?.isp ?? null;
  const ispCandidate = !isPlaceholder(metaIsp) ? metaIsp : !isPlaceholder(i.stored.isp) ? i.stored.isp : null;
  const detectedIspName = ispCandidate
    ? i.recognizeIsp(ispCandidate, i.stored.as ?? "", i.stored.org ?? "", i.policy?.code ?? "") || ispCandidate
    : "Detecting ISP...";

  const row = i.syncedRow;
  const rowIsp = (row?.isp ?? "").toLowerCase();
  const name = detectedIspName.toLowerCase();
  const syncedMatch = !!row && !isPlaceholder(detectedIspName) && (rowIsp.includes(name) || name.includes(rowIsp));
  const uncappedRow = row?.has_quota_cap === false;

  const quotaGb = (i.quotaStatus?.monthly_quota_bytes ?? 0) / GIB;
  const usedGb =
    syncedMatch && present(row!.used_gb) ? row!.used_gb : i.quotaStatus ? (i.quotaStatus.used_bytes ?? 0) / GIB : 0;
  const remainingGb =
    syncedMatch && !uncappedRow && present(row!.remaining_gb) ? row!.remaining_gb : Math.max(0, quotaGb - usedGb);
  const syncedQuota = syncedMatch && !uncappedRow && present(row!.quota_gb) && row!.quota_gb !== 0;
  const totalGb = Math.max(syncedQuota ? row!.quota_gb! : quotaGb, remainingGb + usedGb);

  const setupDone = i.quotaStatus?.config?.quota_setup_completed === true || i.stored.quotaSetupCompleted === "true";
  const planSet = setupDone && (syncedQuota || quotaGb > 0);
  const syncedActive = syncedMatch && !!row;

  const policyUncapped = !!i.policy && !i.policy.hasQuotaCap;
  const unlimited = syncedActive
    ? !row!.has_quota_cap
    : i.broadbandMode === "unlimited" ||
      i.quotaStatus?.config?.broadband_mode === "unlimited" ||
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
