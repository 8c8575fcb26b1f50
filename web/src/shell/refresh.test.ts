import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadTask, DownloaderStats, ShieldStatus, SpeedTestRecord, UsageTotals } from "../bridge/records";
import { mergeCloudSpeedTests, runRefresh, type HeldData, type RefreshContext, type RefreshMemo } from "./refresh";
import type { BackendReads } from "./services";
import type { CloudSpeedTest, IspAccountRow } from "../backend/queries";
import { downloadTask, downloaderStats } from "../testing/downloaderRecords";
import { REFRESH_COMMANDS } from "../testing/refreshCommands";

const usage = (today: number, cycle = 0): UsageTotals => ({
  today_bytes: today,
  today_sent: 0,
  today_received: today,
  weekly_bytes: today,
  monthly_30d_bytes: today,
  yearly_bytes: today,
  cycle_bytes: cycle,
  lifetime_bytes: today,
  top_processes: [],
});

const speedRow = (id: number, at: number, down: number, source: string | null = "manual-app"): SpeedTestRecord => ({
  id,
  download_mbps: down,
  upload_mbps: 10,
  ping_ms: 20,
  jitter_ms: 2,
  throttle_status: "none",
  recorded_at: at,
  formatted_date: "",
  source,
});

const stats = (over: Partial<DownloaderStats> = {}) =>
  downloaderStats({ total_bytes_downloaded: 100, total_est_seconds_saved: 1.5, completed_count: 2, ...over });

const shield = (over: Partial<ShieldStatus> = {}): ShieldStatus => ({
  installed: true,
  running: true,
  active_profile: "eg-we",
  active_profile_name: null,
  uptime_seconds: 125,
  watchdog_enabled: true,
  auto_heals_count: 0,
  last_auto_heal_at: null,
  isp_detected: null,
  country_detected: null,
  error: null,
  ...over,
});

const task = (over: Partial<DownloadTask> = {}) =>
  downloadTask({
    url: "",
    filename: "f.iso",
    dest_path: "",
    percent: 40.2,
    speed_bytes_per_sec: 1,
    elapsed_secs: 1,
    eta_secs: null,
    ...over,
  });

type Answers = Record<string, unknown | (() => unknown)>;

// A refresh context over a table of command answers; "fail" rejects.
function harness(answers: Answers = {}) {
  const calls: Array<[string, unknown]> = [];
  const set: Record<string, unknown[]> = {};
  const held: HeldData = { downloaderStats: null, shieldStatus: null, currentDownload: null };
  const record = (name: string) => (v: unknown) => {
    (set[name] ??= []).push(v);
  };
  const memo: RefreshMemo = {};
  const ctx: RefreshContext = {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      const a = cmd in answers ? answers[cmd] : null;
      const v = typeof a === "function" ? (a as () => unknown)() : a;
      return v === "fail" ? Promise.reject(`${cmd} failed`) : Promise.resolve(v as T);
    },
    backend: null,
    user: null,
    memo,
    sink: {
      held: () => held,
      setRefreshing: record("refreshing"),
      setUsage: record("usage"),
      setLatency: record("latency"),
      setSpeed: record("speed"),
      setQuota: record("quota"),
      setPlan: record("plan"),
      setBroadbandMode: (mode, store) => record("broadband")([mode, store]),
      setMeta: record("meta"),
      setService: record("service"),
      setOutage: record("outage"),
      setStats: (v) => {
        held.downloaderStats = v;
        record("stats")(v);
      },
      setShield: (v) => {
        held.shieldStatus = v;
        record("shield")(v);
      },
      setDownload: (v) => {
        held.currentDownload = v;
        record("download")(v);
      },
      setSyncedRow: record("synced"),
      setUsageError: record("usageError"),
      setLatencyError: record("latencyError"),
      setSpeedError: record("speedError"),
    },
    refreshAgain: vi.fn(),
  };
  return { ctx, calls, set, memo, answers };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("refresh", () => {
  it("calls the ten commands with their arguments and the indicator around them", async () => {
    const h = harness();
    await runRefresh(h.ctx, true);
    expect(h.calls.slice(0, 10)).toEqual([
      ["get_network_usage_totals", undefined],
      ["get_latency_history", { limit: 60 }],
      ["get_speed_test_history", { limit: 20 }],
      ["get_quota_and_pause_status", undefined],
      ["get_service_status", undefined],
      ["get_latest_outage_notification", undefined],
      ["get_connection_meta", undefined],
      ["get_downloader_stats", undefined],
      ["get_shield_addon_status", undefined],
      ["get_downloader_state", undefined],
    ]);
    expect(h.set.refreshing).toEqual([true, false]);
  });

  it("takes the usage totals over only when today's bytes changed", async () => {
    const h = harness({ get_network_usage_totals: usage(500, 1) });
    await runRefresh(h.ctx, false);
    h.answers.get_network_usage_totals = usage(500, 9_999);
    await runRefresh(h.ctx, false);
    h.answers.get_network_usage_totals = null;
    await runRefresh(h.ctx, false);
    h.answers.get_network_usage_totals = usage(501, 9_999);
    await runRefresh(h.ctx, false);
    expect(h.set.usage).toEqual([usage(500, 1), usage(501, 9_999)]);
  });

  it("keeps the figures it holds and reports the program's message while usage cannot be read", async () => {
    const h = harness({ get_network_usage_totals: usage(500), get_quota_and_pause_status: null });
    await runRefresh(h.ctx, false);
    h.answers.get_network_usage_totals = "fail";
    await runRefresh(h.ctx, false);
    h.answers.get_network_usage_totals = usage(500);
    h.answers.get_quota_and_pause_status = "fail";
    await runRefresh(h.ctx, false);
    h.answers.get_quota_and_pause_status = null;
    await runRefresh(h.ctx, false);
    expect(h.set.usageError).toEqual([
      null,
      "get_network_usage_totals failed",
      "get_quota_and_pause_status failed",
      null,
    ]);
    expect(h.set.usage).toEqual([usage(500)]);
  });

  it("keys the histories on length and newest entry; a failed read keeps the list and gives its message", async () => {
    const sample = (at: number) => ({
      id: at,
      ping_ms: 20,
      jitter_ms: 1,
      recorded_at: at,
      formatted_time: "",
      is_vpn: false,
    });
    const h = harness({ get_latency_history: [sample(1), sample(2)], get_speed_test_history: [speedRow(1, 100, 50)] });
    await runRefresh(h.ctx, false);
    await runRefresh(h.ctx, false);
    h.answers.get_latency_history = [sample(1), sample(3)];
    await runRefresh(h.ctx, false);
    h.answers.get_latency_history = "fail";
    h.answers.get_speed_test_history = "fail";
    await runRefresh(h.ctx, false);
    // Never taken for an empty history: the views keep what they hold.
    expect(h.set.latency).toEqual([
      [sample(1), sample(2)],
      [sample(1), sample(3)],
    ]);
    expect(h.set.speed).toEqual([[speedRow(1, 100, 50)]]);
    expect(h.set.latencyError.at(-1)).toBe("get_latency_history failed");
    expect(h.set.speedError.at(-1)).toBe("get_speed_test_history failed");

    // Read again, even the same list, the message goes; an empty one is shown.
    h.answers.get_latency_history = [sample(1), sample(3)];
    h.answers.get_speed_test_history = [];
    await runRefresh(h.ctx, false);
    expect(h.set.latencyError.at(-1)).toBeNull();
    expect(h.set.speedError.at(-1)).toBeNull();
    expect(h.set.latency).toHaveLength(2);
    expect(h.set.speed.at(-1)).toEqual([]);
  });

  it("gives rows without a source the automatic test's source", async () => {
    const h = harness({ get_speed_test_history: [speedRow(1, 100, 50, null)] });
    await runRefresh(h.ctx, false);
    expect((h.set.speed[0] as SpeedTestRecord[])[0].source).toBe("auto-app");
  });

  it("compares statistics, shield and download on their few fields, keeping them on a null answer", async () => {
    const h = harness({
      get_downloader_stats: stats(),
      get_shield_addon_status: shield(),
      get_downloader_state: task(),
    });
    await runRefresh(h.ctx, false);
    // Same fields, other details: nothing replaced.
    h.answers.get_downloader_stats = stats({ total_est_seconds_saved: 99 });
    h.answers.get_shield_addon_status = shield({ uptime_seconds: 170, auto_heals_count: 3 });
    h.answers.get_downloader_state = task({ percent: 40.9, downloaded_bytes: 41 });
    await runRefresh(h.ctx, false);
    h.answers.get_downloader_stats = null;
    h.answers.get_shield_addon_status = null;
    h.answers.get_downloader_state = null;
    await runRefresh(h.ctx, false);
    // One field of each changes.
    h.answers.get_downloader_stats = stats({ last_extension_ping: 1 });
    h.answers.get_shield_addon_status = shield({ uptime_seconds: 180 });
    h.answers.get_downloader_state = task({ percent: 41 });
    await runRefresh(h.ctx, false);
    expect(h.set.stats).toHaveLength(2);
    expect(h.set.shield).toHaveLength(2);
    expect(h.set.download).toHaveLength(2);
  });

  it("takes the quota status over when any field of it changed, and its broadband mode with it", async () => {
    const status = (used: number, mode: string | null, config: Record<string, unknown>) => ({
      used_bytes: used,
      projected_bytes: 0,
      broadband_mode: mode,
      config: { broadband_mode: "capped", quota_bytes: 140, reset_day: 1, ...config },
    });
    const h = harness({ get_quota_and_pause_status: status(0, null, {}) });
    const answers = [
      status(0, null, {}), // the same: kept
      status(0, null, { quota_bytes: 250 }), // a plan edited with nothing used
      status(0, null, { quota_bytes: 250, reset_day: 5 }),
      status(0, "unlimited", { broadband_mode: "unlimited", quota_bytes: 0 }),
      status(7, "unlimited", { broadband_mode: "unlimited", quota_bytes: 0 }),
    ];
    await runRefresh(h.ctx, false);
    for (const a of answers) {
      h.answers.get_quota_and_pause_status = a;
      await runRefresh(h.ctx, false);
    }
    expect(h.set.quota).toEqual([status(0, null, {}), ...answers.slice(1)]);
    expect(h.set.plan).toEqual([status(0, null, {}), ...answers.slice(1, 4)].map((s) => s.config));
    expect(h.set.broadband).toEqual([
      ["capped", false],
      ["capped", false],
      ["capped", false],
      ["unlimited", false],
      ["unlimited", false],
    ]);
  });

  it("while the quota status cannot be read, takes the plan from the settings file, and keeps the held status", async () => {
    const config = (quota_bytes: number) => ({ broadband_mode: "capped", quota_bytes, reset_day: 5 });
    const status = { used_bytes: 1, projected_bytes: 2, broadband_mode: "capped", config: config(140) };
    const h = harness({ get_quota_and_pause_status: "fail", get_brolt_config: config(140) });
    await runRefresh(h.ctx, false);
    h.answers.get_brolt_config = config(250);
    await runRefresh(h.ctx, false);
    h.answers.get_quota_and_pause_status = status;
    await runRefresh(h.ctx, false);
    h.answers.get_quota_and_pause_status = "fail";
    h.answers.get_brolt_config = "fail";
    await runRefresh(h.ctx, false);
    expect(h.set.quota).toEqual([status]);
    expect(h.set.plan).toEqual([config(140), config(250), config(140)]);
    // The settings file is read only while the status cannot be.
    expect(h.calls.filter(([c]) => c === "get_brolt_config")).toHaveLength(3);
  });

  it("replaces meta, service and outage on their keys; the installed state counts for the service", async () => {
    const h = harness({
      get_connection_meta: { district: "Maadi", isp: "WE", city: "Cairo" },
      get_service_status: { is_installed: false, is_running: false, status_text: "Not Installed" },
      get_latest_outage_notification: { id: 4, dismissed: false },
    });
    await runRefresh(h.ctx, false);
    await runRefresh(h.ctx, false);
    h.answers.get_service_status = { is_installed: true, is_running: false, status_text: "Stopped" };
    h.answers.get_connection_meta = null;
    h.answers.get_latest_outage_notification = null;
    await runRefresh(h.ctx, false);
    expect(h.set.service).toEqual([
      { is_installed: false, is_running: false, status_text: "Not Installed" },
      { is_installed: true, is_running: false, status_text: "Stopped" },
    ]);
    // Without an answer the meta key changes but nothing replaces the meta.
    expect(h.set.meta).toEqual([{ district: "Maadi", isp: "WE", city: "Cairo" }]);
    expect(h.set.outage).toEqual([{ id: 4, dismissed: false }, null]);
  });

  it("with every command failing, gives the histories' messages in place of lists and no service, and never throws", async () => {
    const failing = Object.fromEntries([...REFRESH_COMMANDS, "sync_smart_quota_renewal"].map((c) => [c, "fail"]));
    const h = harness(failing);
    await runRefresh(h.ctx, true);
    expect(h.set.latency).toBeUndefined();
    expect(h.set.speed).toBeUndefined();
    expect(h.set.latencyError).toEqual(["get_latency_history failed"]);
    expect(h.set.speedError).toEqual(["get_speed_test_history failed"]);
    expect(h.set.service).toEqual([null]);
    expect(h.set.usage).toBeUndefined();
    expect(h.set.refreshing).toEqual([true, false]);
  });

  it("signed out: clears the synced row and sends a null renewal once, then refreshes", async () => {
    const h = harness({ sync_smart_quota_renewal: null });
    await runRefresh(h.ctx, false);
    await runRefresh(h.ctx, false);
    await flush();
    expect(h.calls.filter(([c]) => c === "sync_smart_quota_renewal")).toEqual([
      ["sync_smart_quota_renewal", { renewalDate: null }],
    ]);
    expect(h.set.synced).toEqual([null]);
    expect(h.ctx.refreshAgain).toHaveBeenCalledTimes(1);
  });
});

describe("signed-in refresh", () => {
  const user = { id: "u1" };

  function signedIn(rows: Array<IspAccountRow | null | Error>, cloud: CloudSpeedTest[] = []) {
    const h = harness({ sync_smart_quota_renewal: 14, get_speed_test_history: [speedRow(1, 1_000_000, 50)] });
    let i = 0;
    const backend: BackendReads = {
      cloudSpeedTests: vi.fn(async () => ({ data: cloud, error: null })),
      ispAccountStatus: vi.fn(async () => {
        const r = rows[Math.min(i++, rows.length - 1)];
        if (r instanceof Error) throw r;
        return { data: r, error: null };
      }),
    };
    h.ctx.user = user;
    h.ctx.backend = backend;
    return { h, backend };
  }

  const row = (over: Partial<IspAccountRow> = {}): IspAccountRow => ({
    id: 7,
    isp: "WE",
    has_quota_cap: true,
    quota_gb: 140,
    used_gb: 12,
    remaining_gb: 128,
    renewal_date: "2026-04-02",
    source: "portal",
    last_verified_at: "2026-03-20T10:00:00Z",
    ...over,
  });

  it("syncs the renewal date of a portal row once per change, then refreshes", async () => {
    const { h } = signedIn([row(), row(), row({ remaining_gb: 100 })]);
    await runRefresh(h.ctx, false);
    await runRefresh(h.ctx, false);
    await runRefresh(h.ctx, false);
    await flush();
    expect(h.calls.filter(([c]) => c === "sync_smart_quota_renewal").map(([, a]) => a)).toEqual([
      { renewalDate: "2026-04-02" },
      { renewalDate: "2026-04-02" },
    ]);
    expect(h.set.synced).toHaveLength(2);
    expect(h.ctx.refreshAgain).toHaveBeenCalledTimes(2);
  });

  it("takes the broadband mode from a manual row and stores it", async () => {
    const { h } = signedIn([row({ source: "manual_override", has_quota_cap: false, renewal_date: null })]);
    await runRefresh(h.ctx, false);
    expect(h.set.broadband).toEqual([["unlimited", true]]);
    expect(h.calls.some(([c]) => c === "sync_smart_quota_renewal")).toBe(false);
  });

  it("the manual refresh re-applies an unchanged row", async () => {
    const { h } = signedIn([row({ renewal_date: null })]);
    await runRefresh(h.ctx, false);
    await runRefresh(h.ctx, false);
    await runRefresh(h.ctx, true);
    expect(h.set.synced).toHaveLength(2);
  });

  it("on a failed read writes the warning and clears the row once", async () => {
    const { h } = signedIn([new Error("timeout"), new Error("timeout")]);
    await runRefresh(h.ctx, false);
    await runRefresh(h.ctx, false);
    await flush();
    expect(console.warn).toHaveBeenCalledWith("Failed to query isp_account_status:", new Error("timeout"));
    expect(h.set.synced).toEqual([null]);
    expect(h.calls.filter(([c]) => c === "sync_smart_quota_renewal").map(([, a]) => a)).toEqual([
      { renewalDate: null },
    ]);
  });

  it("merges the user's cloud tests into the speed history", async () => {
    const cloud: CloudSpeedTest[] = [
      {
        id: "a",
        download_mbps: 50.05,
        upload_mbps: 9,
        ping_ms: 20,
        jitter_ms: 1,
        created_at: new Date(1_000_020_000).toISOString(),
      },
      {
        id: "b",
        download_mbps: 80,
        upload_mbps: "x",
        ping_ms: 22,
        jitter_ms: 3,
        created_at: new Date(1_000_060_500).toISOString(),
        source: null,
      },
    ];
    const { h } = signedIn([null], cloud);
    await runRefresh(h.ctx, false);
    const list = h.set.speed[0] as SpeedTestRecord[];
    expect(list.map((r) => r.id)).toEqual(["cloud-b", 1]);
    expect(list[0]).toEqual({
      id: "cloud-b",
      download_mbps: 80,
      upload_mbps: 0,
      ping_ms: 22,
      jitter_ms: 3,
      throttle_status: "none",
      recorded_at: 1_000_060,
      formatted_date: "",
      source: "manual-web",
    });
  });
});

describe("cloud merge", () => {
  const local = [speedRow(1, 1_000_000, 50)];
  const cloud = (offset: number, down: number): CloudSpeedTest => ({
    id: `${offset}-${down}`,
    download_mbps: down,
    upload_mbps: 5,
    ping_ms: 10,
    jitter_ms: 1,
    created_at: new Date((1_000_000 + offset) * 1000).toISOString(),
    source: "manual-web",
  });

  it.each([
    { offset: 20, down: 50.05, added: false },
    { offset: -20, down: 49.95, added: false },
    { offset: 40, down: 50.05, added: true },
    { offset: 20, down: 50.2, added: true },
    { offset: 30, down: 50, added: true },
  ])("a cloud test $offset s and $down Mbit/s → added $added", ({ offset, down, added }) => {
    const merged = mergeCloudSpeedTests(local, [cloud(offset, down)]);
    expect(merged.length).toBe(added ? 2 : 1);
  });

  it("sorts newest first and checks later cloud rows against earlier ones", () => {
    const merged = mergeCloudSpeedTests(local, [cloud(-500, 10), cloud(500, 20), cloud(510, 20.01)]);
    expect(merged.map((r) => r.recorded_at)).toEqual([1_000_500, 1_000_000, 999_500]);
  });
});
