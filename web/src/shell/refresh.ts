// One refresh of the frame's shared data: ten commands at once, each with
// its own fallback, plus the signed-in user's backend rows. A change memo
// keeps the views from re-rendering when nothing they show has changed.
import { NOT_IN_DESKTOP, type Invoke } from "../bridge";
import { downloadCommands } from "../bridge/downloads";
import { programCommands } from "../bridge/program";
import { settingsCommands } from "../bridge/settings";
import { shieldCommands } from "../bridge/shield";
import { usageCommands } from "../bridge/usage";
import type { DownloadTask, DownloaderStats, ShieldStatus, SpeedTestRecord } from "../bridge/records";
import type { BackendReads, SignedInUser } from "./services";
import type { CloudSpeedTest, IspAccountRow } from "../backend/queries";
import type { ShellData } from "./shellTypes";
import { rawText } from "../text/bidi";

// Lives as long as the page; shared by refreshes that overlap.
export interface RefreshMemo {
  todayBytes?: number;
  latencyKey?: string;
  speedKey?: string;
  quotaKey?: string;
  planKey?: string;
  metaKey?: string;
  serviceKey?: string;
  outageKey?: string;
  ispKey?: string;
}

// The data the refresh may replace, as currently held by the page.
export type HeldData = Pick<ShellData, "downloaderStats" | "shieldStatus" | "currentDownload">;

// A value the refresh found for one entry of the frame's data.
type Found<K extends keyof ShellData> = NonNullable<ShellData[K]>;

export interface RefreshSink {
  held(): HeldData;
  setRefreshing(on: boolean): void;
  setUsage(v: Found<"usage">): void;
  setLatency(v: Found<"latency">): void;
  setSpeed(v: Found<"speed">): void;
  setQuota(v: Found<"quota">): void;
  setPlan(v: Found<"plan">): void;
  setBroadbandMode(mode: string, store: boolean): void;
  setMeta(v: Found<"meta">): void;
  setService(v: ShellData["service"]): void;
  setOutage(v: ShellData["outage"]): void;
  setStats(v: Found<"downloaderStats">): void;
  setShield(v: Found<"shieldStatus">): void;
  setDownload(v: Found<"currentDownload">): void;
  setSyncedRow(v: ShellData["syncedRow"]): void;
  setUsageError(v: ShellData["usageError"]): void;
  setLatencyError(v: ShellData["latencyError"]): void;
  setSpeedError(v: ShellData["speedError"]): void;
}

export interface RefreshContext {
  invoke: Invoke;
  backend: BackendReads | null;
  user: SignedInUser | null;
  memo: RefreshMemo;
  sink: RefreshSink;
  // Another refresh, without the indicator.
  refreshAgain(): void;
  householdUsageSync?(user: SignedInUser): Promise<unknown>;
}

function orFallback<T, F>(p: Promise<T>, fallback: F): Promise<T | F> {
  return p.then(
    (v) => (v === undefined ? fallback : v),
    () => fallback,
  );
}

// A usage command's value, null when it gave none; a failure's message goes
// to `failed`, unless the page runs outside the desktop.
function orFailure<T>(p: Promise<T>, failed: (message: string) => void): Promise<T | null> {
  return p.then(
    (v) => v ?? null,
    (e: unknown) => {
      const message = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
      if (message !== NOT_IN_DESKTOP) failed(message);
      return null;
    },
  );
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// A cloud speed test as a row of the speed history.
export function cloudRow(t: CloudSpeedTest): SpeedTestRecord {
  return {
    id: `cloud-${t.id}`,
    download_mbps: num(t.download_mbps),
    upload_mbps: num(t.upload_mbps),
    ping_ms: num(t.ping_ms),
    jitter_ms: num(t.jitter_ms),
    throttle_status: "none",
    recorded_at: Math.floor(new Date(t.created_at).getTime() / 1000),
    formatted_date: "",
    source: t.source || "manual-web",
  };
}

// Adds each cloud test unless a row within 30 s and 0.1 Mbit/s of it is
// already there; newest first.
export function mergeCloudSpeedTests(local: SpeedTestRecord[], cloud: CloudSpeedTest[]): SpeedTestRecord[] {
  const merged = [...local];
  for (const t of cloud) {
    const row = cloudRow(t);
    const duplicate = merged.some(
      (r) => Math.abs(r.recorded_at - row.recorded_at) < 30 && Math.abs(r.download_mbps - row.download_mbps) < 0.1,
    );
    if (!duplicate) merged.push(row);
  }
  return merged.sort((a, b) => b.recorded_at - a.recorded_at);
}

export function ispRowKey(row: IspAccountRow | null): string {
  if (!row) return "null";
  return [row.id, row.source, row.last_verified_at, row.remaining_gb].map((v) => String(v ?? "")).join("|");
}

function sameStats(a: DownloaderStats, b: DownloaderStats) {
  return (
    a.completed_count === b.completed_count &&
    a.listener_active === b.listener_active &&
    a.total_bytes_downloaded === b.total_bytes_downloaded &&
    a.last_extension_ping === b.last_extension_ping
  );
}

function sameShield(a: ShieldStatus, b: ShieldStatus) {
  const minutes = (s: ShieldStatus) => Math.floor((s.uptime_seconds ?? 0) / 60);
  return (
    a.running === b.running &&
    a.installed === b.installed &&
    a.active_profile === b.active_profile &&
    minutes(a) === minutes(b)
  );
}

function sameDownload(a: DownloadTask, b: DownloadTask) {
  return a.status === b.status && a.id === b.id && Math.trunc(a.percent) === Math.trunc(b.percent);
}

async function syncIspAccount(ctx: RefreshContext, user: SignedInUser, showIndicator: boolean) {
  const { memo, sink } = ctx;
  const { syncSmartQuotaRenewal } = usageCommands(ctx.invoke);
  const noRow = () => {
    sink.setSyncedRow(null);
    syncSmartQuotaRenewal(null)
      .catch(() => {})
      .then(() => ctx.refreshAgain());
  };
  try {
    const { data, error } = await ctx.backend!.ispAccountStatus(user.id);
    const row = error ? null : (data ?? null);
    const key = ispRowKey(row);
    if (showIndicator || key !== memo.ispKey) {
      memo.ispKey = key;
      if (row) {
        sink.setSyncedRow(row);
        if (row.source !== "manual_override" && row.renewal_date) {
          syncSmartQuotaRenewal(row.renewal_date).then(
            () => ctx.refreshAgain(),
            (e) => console.warn("Failed to sync smart quota renewal:", e),
          );
        }
        if (row.source === "manual_override") {
          sink.setBroadbandMode(row.has_quota_cap === false ? "unlimited" : "capped", true);
        }
      } else {
        noRow();
      }
    }
  } catch (e) {
    console.warn("Failed to query isp_account_status:", e);
    if (memo.ispKey !== "null") {
      memo.ispKey = "null";
      noRow();
    }
  }
  ctx.householdUsageSync?.(user).catch(() => {});
}

export async function runRefresh(ctx: RefreshContext, showIndicator: boolean): Promise<void> {
  const { memo, sink } = ctx;
  const usageCmd = usageCommands(ctx.invoke);
  const programCmd = programCommands(ctx.invoke);
  const settingsCmd = settingsCommands(ctx.invoke);
  const downloadCmd = downloadCommands(ctx.invoke);
  const shieldCmd = shieldCommands(ctx.invoke);
  if (showIndicator) sink.setRefreshing(true);
  try {
    const failures: { usage?: string; quota?: string; latency?: string; speed?: string } = {};
    const [usage, latency, speedLocal, quota, service, outage, meta, stats, shield, download] = await Promise.all([
      orFailure(usageCmd.getNetworkUsageTotals(), (m) => (failures.usage = m)),
      orFailure(usageCmd.getLatencyHistory(60), (m) => (failures.latency = m)),
      orFailure(usageCmd.getSpeedTestHistory(20), (m) => (failures.speed = m)),
      orFailure(usageCmd.getQuotaAndPauseStatus(), (m) => (failures.quota = m)),
      orFallback(programCmd.getServiceStatus(), null),
      orFallback(usageCmd.getLatestOutageNotification(), null),
      orFallback(settingsCmd.getConnectionMeta(), null),
      orFallback(downloadCmd.getDownloaderStats(), null),
      orFallback(shieldCmd.getShieldAddonStatus(), null),
      orFallback(downloadCmd.getDownloaderState(), null),
    ]);

    // The figures the views hold stay; the failure shows beside them until
    // both commands answer again.
    sink.setUsageError(failures.usage ?? failures.quota ?? null);

    const held = sink.held();
    if (stats && !(held.downloaderStats && sameStats(held.downloaderStats, stats))) sink.setStats(stats);
    if (shield && !(held.shieldStatus && sameShield(held.shieldStatus, shield))) sink.setShield(shield);
    if (download && !(held.currentDownload && sameDownload(held.currentDownload, download))) sink.setDownload(download);

    if (usage && usage.today_bytes !== memo.todayBytes) {
      memo.todayBytes = usage.today_bytes;
      sink.setUsage(usage);
    }

    // A history that cannot be read keeps the list read before, which the
    // views mark as the last one read; it is never taken for an empty one.
    sink.setLatencyError(failures.latency ?? null);
    sink.setSpeedError(failures.speed ?? null);

    if (!failures.latency) {
      const latencyList = Array.isArray(latency) ? latency : [];
      const latencyKey = `${latencyList.length}|${latencyList.length ? latencyList[latencyList.length - 1].recorded_at : ""}`;
      if (latencyKey !== memo.latencyKey) {
        memo.latencyKey = latencyKey;
        sink.setLatency(latencyList);
      }
    }

    let speed = (Array.isArray(speedLocal) ? speedLocal : []).map((r) => (r.source ? r : { ...r, source: "auto-app" }));
    const user = ctx.user;
    if (user && ctx.backend && !failures.speed) {
      try {
        const { data, error } = await ctx.backend.cloudSpeedTests(user.id);
        if (error) throw error.message;
        speed = mergeCloudSpeedTests(speed, data ?? []);
      } catch (e) {
        console.warn("Failed to query cloud speed tests for user:", e);
      }
    }

    if (user && ctx.backend) {
      await syncIspAccount(ctx, user, showIndicator);
    } else if (memo.ispKey !== "null") {
      memo.ispKey = "null";
      sink.setSyncedRow(null);
      usageCmd
        .syncSmartQuotaRenewal(null)
        .catch(() => {})
        .then(() => ctx.refreshAgain());
    }

    const speedKey = `${speed.length}|${speed.length ? `${speed[0].recorded_at}_${speed[0].download_mbps}` : "empty"}`;
    if (!failures.speed && speedKey !== memo.speedKey) {
      memo.speedKey = speedKey;
      sink.setSpeed(speed);
    }

    // The whole status is the key: a plan saved or edited changes its
    // settings record and stage while the byte counts stay as they were.
    if (quota) {
      const quotaKey = JSON.stringify(quota);
      if (quotaKey !== memo.quotaKey) {
        memo.quotaKey = quotaKey;
        sink.setQuota(quota);
        const mode = quota.broadband_mode || quota.config?.broadband_mode;
        if (mode) sink.setBroadbandMode(mode, false);
      }
    }
    // The saved plan: the status's own record, else, while the status cannot
    // be read, the settings file's, so no view asks for a plan that is set.
    const plan = quota
      ? (quota.config ?? null)
      : failures.quota
        ? await settingsCmd.getBroltConfig().catch(() => null)
        : null;
    if (plan) {
      const planKey = JSON.stringify(plan);
      if (planKey !== memo.planKey) {
        memo.planKey = planKey;
        sink.setPlan(plan);
        if (!quota && plan.broadband_mode) sink.setBroadbandMode(plan.broadband_mode, false);
      }
    }

    const metaKey = meta ? [meta.district, meta.isp, meta.city].map(rawText).join("|") : "null";
    if (metaKey !== memo.metaKey) {
      memo.metaKey = metaKey;
      if (meta) sink.setMeta(meta);
    }

    // The installed state and the status text count too, so installing a
    // service that stays stopped shows at once.
    const serviceKey = service ? `${service.is_running}|${service.is_installed}|${service.status_text}` : "none";
    if (serviceKey !== memo.serviceKey) {
      memo.serviceKey = serviceKey;
      sink.setService(service);
    }

    const outageKey = outage ? String(outage.id) : "none";
    if (outageKey !== memo.outageKey) {
      memo.outageKey = outageKey;
      sink.setOutage(outage);
    }
  } catch (e) {
    console.error("Failed to fetch telemetry:", e);
    memo.serviceKey = undefined;
    sink.setService(null);
  } finally {
    if (showIndicator) sink.setRefreshing(false);
  }
}
