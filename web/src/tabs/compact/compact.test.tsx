import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadTask, PingSample, QuotaAndPauseStatus, UsageTotals } from "../../bridge/records";
import { GIB } from "../../shell/derived";
import type { CompactViewProps } from "../../shell/viewProps";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { settle, startOnFakeClock } from "../../testing/pageStart";
import { CompactView, DOWNLOAD_POLL_MS } from "./CompactView";
import {
  downloadBarWidth,
  hoverLabelLeft,
  pingStats,
  quotaLine,
  reachable,
  sparkPoints,
  speedAndPingText,
  speedSummary,
} from "./compactModel";

const samples = (pings: number[], jitter = 5): PingSample[] =>
  pings.map((ping_ms, i) => ({
    id: i + 1,
    ping_ms,
    jitter_ms: jitter,
    // As the program sends them: no formatted time, a time of day from 10:00 on.
    recorded_at: new Date(2026, 0, 1, 10, i * 5).getTime() / 1000,
    formatted_time: "",
    is_vpn: false,
  }));

const status = (over: Record<string, unknown>, config: Record<string, unknown> = {}) =>
  ({
    monthly_quota_bytes: 0,
    days_remaining: 9,
    config: { quota_gb: 0, quota_setup_completed: true, ...config },
    ...over,
  }) as unknown as QuotaAndPauseStatus;

describe("widget figures", () => {
  it.each([
    { pings: [40, 45, 180], jitter: 5, current: 180, spike: true },
    { pings: [40, 45, 50], jitter: 30, current: 50, spike: true },
    { pings: [30, 100], jitter: 5, current: 100, spike: false },
    { pings: [50, 120], jitter: 5, current: 120, spike: true },
    { pings: [40, 105, 45], jitter: 5, current: 45, spike: false },
  ])("pings $pings jitter $jitter → current $current, spike $spike", ({ pings, jitter, current, spike }) => {
    const s = pingStats(samples(pings, jitter));
    expect([s.current, s.spike]).toEqual([current, spike]);
  });

  it("keeps the last 18 answered pings; without any, every figure is 0", () => {
    const s = pingStats(samples([0, ...Array.from({ length: 20 }, (_, i) => 10 + i), 0]));
    expect(s.recent.map((r) => r.ping_ms)).toEqual(Array.from({ length: 18 }, (_, i) => 12 + i));
    expect([s.min, s.max, s.avg, s.current]).toEqual([12, 29, 21, 0]);
    expect(pingStats([])).toMatchObject({ min: 0, max: 0, avg: 0, current: 0, jitter: 0, spike: false });
  });

  it("draws 2 and 18 points across the drawing, the range at least 15 ms", () => {
    const two = sparkPoints(samples([40, 45]), 40, 45);
    expect(two.map((p) => [p.x, Number(p.y.toFixed(3))])).toEqual([
      [4, 30],
      [276, Number((30 - (5 / 15) * 26).toFixed(3))],
    ]);
    const many = sparkPoints(samples(Array.from({ length: 18 }, (_, i) => 20 + i * 10)), 20, 190);
    expect(many[0]).toMatchObject({ x: 4, y: 30 });
    expect(many[17]).toMatchObject({ x: 276, y: 4 });
    expect(many[1].x).toBeCloseTo(4 + 272 / 17, 9);
    expect([hoverLabelLeft(4), hoverLabelLeft(100), hoverLabelLeft(276)]).toEqual([0, 80, 215]);
  });

  it.each([
    {
      case: "configured 140 GB, 150 used",
      q: status({ used_bytes: 150 * GIB }, { quota_gb: 140 }),
      usage: null,
      left: 0,
      pct: 100,
    },
    {
      case: "bytes rounded to GB",
      q: status({ used_bytes: 25 * GIB, monthly_quota_bytes: 99.6 * GIB }),
      usage: null,
      left: 75,
      pct: 25,
    },
    // a new cycle has used nothing yet, whatever the computer used before
    {
      case: "0 used at a cycle's start",
      q: status({ used_bytes: 0 }, { quota_gb: 100 }),
      usage: { lifetime_bytes: 900 * GIB, cycle_bytes: 5 * GIB },
      left: 100,
      pct: 0,
    },
    {
      case: "no status figure: the cycle's total",
      q: status({}, { quota_gb: 100 }),
      usage: { lifetime_bytes: 900 * GIB, cycle_bytes: 5 * GIB },
      left: 95,
      pct: 5,
    },
    { case: "no quota", q: null, usage: null, left: 0, pct: 0 },
  ])("quota: $case", ({ q, usage, left, pct }) => {
    const line = quotaLine(q, usage as UsageTotals | null);
    expect([Number(line.leftGb.toFixed(1)), line.usedPct]).toEqual([left, pct]);
  });

  it("reads reachability from the probe for the service's domain, else from the shield", () => {
    const probes = [
      { target: "https://www.roblox.com/", reachable: false },
      { target: "https://discord.com/api/v9/gateway", reachable: true },
    ] as never;
    const running = { running: true } as never;
    expect(reachable("roblox.com", probes, running)).toBe(false);
    expect(reachable("discord.com", probes, null)).toBe(true);
    expect(reachable("discord.com", [], running)).toBe(true);
    expect(reachable("discord.com", null, null)).toBe(false);
  });

  it.each([
    [0.4, 2],
    [57.5, 58],
    [120, 100],
  ])("download %s%% draws %s%%", (percent, width) => {
    expect(downloadBarWidth(percent)).toBe(width);
  });
});

describe("widget speed summary", () => {
  const row = (throttle_status: string, download_mbps: number) => ({ throttle_status, download_mbps }) as never;
  const manual = (status: string, download_mbps: number) => ({ status, download_mbps }) as never;
  it.each([
    // manual result, history → peak, last status, healthy, warned, tile with a 45 ms ping
    { manual: null, rows: [], peak: 0, last: null, healthy: false, warned: false, tile: "45 ms" },
    {
      manual: manual("optimal", 92.6),
      rows: [row("none", 40)],
      peak: 92.6,
      last: "optimal",
      healthy: true,
      warned: false,
      tile: "93M · 45ms",
    },
    // a failed manual test measured nothing: the history's figure stays
    {
      manual: manual("test_failed", 0),
      rows: [row("test_failed", 0), row("none", 40)],
      peak: 40,
      last: "test_failed",
      healthy: false,
      warned: true,
      tile: "40M · 45ms",
    },
    {
      manual: null,
      rows: [row("possible_throttle", 0)],
      peak: 0,
      last: "possible_throttle",
      healthy: false,
      warned: true,
      tile: "45 ms",
    },
  ])("$last with peak $peak", (c) => {
    const s = speedSummary(c.manual, c.rows);
    expect(s).toEqual({ peak: c.peak, lastStatus: c.last, healthy: c.healthy, warned: c.warned });
    expect(speedAndPingText(s.peak, 45, s.warned)).toBe(c.tile);
  });

  it("says optimal without any figure unless the last test was named", () => {
    expect(speedAndPingText(0, null, false)).toBe("Optimal");
    expect(speedAndPingText(0, null, true)).toBe("—");
    expect(speedAndPingText(80, null, false)).toBe("80M · —ms");
  });
});

// Rendering whole views is slow on a busy machine.
describe("widget", { timeout: 30_000 }, () => {
  let fake: FakeBridge;
  let downloadAnswer: Partial<DownloadTask> | null;

  beforeEach(() => {
    startOnFakeClock();
    downloadAnswer = { status: "idle" };
    fake = installFakeBridge({
      commands: {
        get_downloader_state: () => downloadAnswer,
        get_shield_addon_status: () => ({ installed: true, running: true }),
        test_shield_probe: () => [
          { target: "https://www.roblox.com/", reachable: true },
          { target: "https://discord.com/", reachable: false },
        ],
        open_dashboard_window: () => null,
        hide_window: () => null,
      },
    });
  });
  afterEach(() => {
    fake.remove();
    vi.useRealTimers();
  });

  function show(over: Partial<CompactViewProps> = {}) {
    const props: CompactViewProps = {
      usage: null,
      usageError: null,
      latencyError: null,
      speedError: null,
      latency: [],
      speed: [],
      quota: null,
      service: null,
      outage: null,
      onDismissOutage: vi.fn(),
      onRefresh: vi.fn(),
      refreshing: false,
      lastManualResult: null,
      manualTestRunning: false,
      onRunTest: vi.fn(() => Promise.resolve()),
      unlimited: false,
      quotaSetupRequired: false,
      connectionMeta: null,
      downloaderStats: null,
      availableUpdate: null,
      recentlyUpdated: false,
      onApplyUpdate: vi.fn(),
      ...over,
    };
    const view = render(<CompactView {...props} />);
    return {
      props,
      rerender: (next: Partial<CompactViewProps>) => view.rerender(<CompactView {...props} {...next} />),
    };
  }

  it("waits for samples without inventing figures", async () => {
    show();
    await settle();
    expect(screen.getByTestId("cv-ping").textContent).toBe("—ms");
    expect(screen.getByTestId("cv-baseline").textContent).toContain("Collecting ping samples...");
    expect(screen.getByTestId("cv-pingfoot").textContent).toBe("Min: 0ms · Avg: 0ms · Max: 0msStable");
  });

  it("says samples and tests it cannot read cannot be read, never that it waits for them", async () => {
    const error = "Failed to open DB read-only: usage.db has 2 links";
    const { rerender } = show({ latencyError: error, speedError: error });
    await settle();
    expect(screen.getByTestId("cv-ping-unread").textContent).toBe("Ping samples cannot be read");
    expect(screen.getByTestId("cv-ping-unread").getAttribute("title")).toBe(error);
    expect(screen.queryByTestId("cv-baseline")).toBeNull();
    expect(screen.getByTestId("cv-health").textContent).toBe("Speed test history cannot be read");
    // Nor a figure or a verdict from nothing.
    expect(screen.queryByTestId("cv-pingfoot")).toBeNull();
    expect(screen.getByText("Speed & ping").parentElement!.textContent).toBe("Speed & ping—");
    // The samples read last stay drawn under the line.
    rerender({ latency: samples([40, 45, 50], 2), latencyError: error, speedError: null });
    expect(screen.getByTestId("cv-ping-unread")).toBeTruthy();
    expect(screen.getByTestId("cv-sparkline")).toBeTruthy();
    expect(screen.getByTestId("cv-health").textContent).not.toContain("cannot be read");
  });

  it("shows the newest ping with its jitter, the sparkline and the spike", async () => {
    show({ latency: samples([40, 45, 180], 7) });
    await settle();
    expect(screen.getByTestId("cv-ping").textContent).toBe("180±7ms");
    expect(screen.getByTestId("cv-sparkline").querySelectorAll("circle")).toHaveLength(3);
    expect(screen.getByTestId("cv-pingfoot").textContent).toBe("Min: 40ms · Avg: 88ms · Max: 180msPing Spike");
    fireEvent.mouseEnter(screen.getByTestId("cv-sparkline").querySelectorAll("circle")[1]);
    expect(screen.getByTestId("cv-spark-label").textContent).toBe("45ms · 10:05");
  });

  it.each([
    { name: "no test", speed: [], health: "Optimal — no throttling detected", tile: "45 ms" },
    { name: "a failed test and no ping", speed: [["test_failed", 0]], health: "Test Failed", tile: "—", pings: [] },
    { name: "a measured test", speed: [["none", 80]], health: "Connection healthy", tile: "80M · 45ms" },
    { name: "a failed test", speed: [["test_failed", 0]], health: "Test Failed", tile: "45 ms" },
    {
      name: "a failed test over a measured one",
      speed: [
        ["test_failed", 0],
        ["none", 80],
      ],
      health: "Test Failed",
      tile: "80M · 45ms",
    },
    {
      name: "a suspected throttle",
      speed: [["possible_throttle", 12]],
      health: "Possible Throttle",
      tile: "12M · 45ms",
    },
  ])("names the newest test's outcome: $name", async ({ speed, health, tile, pings }) => {
    show({
      latency: samples(pings ?? [40, 45]),
      speed: (speed as [string, number][]).map(([throttle_status, download_mbps], i) => ({
        id: i,
        download_mbps,
        upload_mbps: 0,
        ping_ms: 0,
        jitter_ms: 0,
        throttle_status,
        recorded_at: 1_700_000_000 - i * 600,
        formatted_date: "",
        source: "manual",
      })),
    });
    await settle();
    expect(screen.getByTestId("cv-health").textContent).toBe(health);
    // The speed tile's figure never comes from a failed test.
    expect(screen.getByText("Speed & ping").closest(".cv-tile")?.querySelector(".cv-tile-value")?.textContent).toBe(
      tile,
    );
  });

  it("shows the shield's reach, and asks again when a manual refresh starts and ends", async () => {
    const { rerender } = show();
    await settle();
    expect(screen.getByTestId("cv-chip-roblox").textContent).toBe("Roblox ✓");
    expect(screen.getByTestId("cv-chip-discord").title).toBe("Discord: Blocked");
    rerender({ refreshing: true });
    await settle();
    rerender({ refreshing: false });
    await settle();
    expect(fake.callsOf("get_shield_addon_status")).toHaveLength(3);
    expect(fake.callsOf("test_shield_probe")).toHaveLength(3);
  });

  it("follows the current download by polling and by progress events", async () => {
    show();
    await settle();
    expect(screen.queryByTestId("cv-download")).toBeNull();
    downloadAnswer = {
      status: "downloading",
      filename: "ubuntu.iso",
      percent: 0.4,
      downloaded_bytes: 1024,
      total_bytes: 0,
      speed_bytes_per_sec: 2048,
      eta_secs: null,
      connections: 8,
    };
    await settle(DOWNLOAD_POLL_MS);
    expect(screen.getByTestId("cv-download").textContent).toBe("ubuntu.iso2 KB/s1 KB (0%)8 streams");
    expect((screen.getByTestId("cv-download").querySelector(".cv-bar > div") as HTMLElement).style.width).toBe("2%");
    act(() =>
      fake.fire("downloader-progress", {
        ...downloadAnswer,
        percent: 50,
        total_bytes: 4096,
        downloaded_bytes: 2048,
        eta_secs: 12.4,
      }),
    );
    expect(screen.getByTestId("cv-download").textContent).toBe("ubuntu.iso2 KB/s2 KB / 4 KB (50%)ETA: 12s");
  });

  it("hides to the tray and opens the dashboard's tabs", async () => {
    show({ usage: { today_bytes: 1536, top_processes: [] } as unknown as UsageTotals });
    await settle();
    fireEvent.click(screen.getByTitle("Close to tray"));
    expect(fake.callsOf("hide_window")).toEqual([{ window: "main" }]);
    const appTile = screen
      .getAllByText("1.5 KB", { selector: ".cv-tile-value" })
      .find((el) => el.closest("button.cv-tile"));
    fireEvent.click(appTile!);
    fireEvent.click(screen.getByTestId("cv-ping-button"));
    fireEvent.click(screen.getByText("Open Dashboard"));
    expect(fake.callsOf("open_dashboard_window")).toEqual([{ tab: "usage" }, { tab: "speed" }, { tab: "overview" }]);
  });

  it.each([
    { case: "setup required", over: { quotaSetupRequired: true }, main: "Plan not configured", tile: "Setup required" },
    { case: "unlimited", over: { unlimited: true }, main: "UNLIMITED", tile: "UNLIMITED ✓" },
    {
      case: "a plan",
      over: { quota: status({ used_bytes: 30 * GIB }, { quota_gb: 140 }) },
      main: "110.0 GB left",
      tile: "110.0 GB",
    },
  ])("quota: $case", async ({ over, main, tile }) => {
    show(over);
    await settle();
    expect(screen.getByTestId("cv-quota").textContent).toContain(main);
    const tiles = screen
      .getAllByText(tile, { selector: ".cv-tile-value" })
      .filter((el) => el.closest("button.cv-tile"));
    expect(tiles).toHaveLength(1);
  });
});
