import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloaderStats, QuotaAndPauseStatus, ShieldStatus } from "../../bridge/records";
import { resetI18n } from "../../i18n";
import { GIB, deriveValues, type DerivedInputs } from "../../shell/derived";
import { emptyData, type ShellData } from "../../shell/shellTypes";
import type { IspAccountRow } from "../../backend/queries";
import { OverviewView } from "./OverviewTab";
import { StatusColumnView } from "./StatusColumn";
import { KEYS } from "../../storage/storage";

const NOW_MS = Date.UTC(2026, 2, 7, 12, 0, 0);

function quota(quotaGb: number, usedGb: number): QuotaAndPauseStatus {
  return {
    monthly_quota_bytes: quotaGb * GIB,
    used_bytes: usedGb * GIB,
    days_elapsed: 10,
    days_remaining: 20,
    next_reset: "2026-04-01 00:00:00",
    config: { quota_setup_completed: true, broadband_mode: "capped" },
  } as unknown as QuotaAndPauseStatus;
}

function shellData(over: Partial<ShellData> = {}): ShellData {
  return { ...emptyData, meta: { district: null, city: null, isp: "TE Data" }, ...over };
}

function derive(data: ShellData, over: Partial<DerivedInputs> = {}) {
  return deriveValues({
    connectionMeta: data.meta,
    stored: { isp: null, as: null, org: null, country: null, quotaSetupCompleted: null },
    policy: { code: "EG", name: "Egypt", hasQuotaCap: true, quotaPolicy: "Capped" },
    syncedRow: data.syncedRow,
    quotaStatus: data.quota,
    broadbandMode: "capped",
    speedHistory: data.speed,
    latencyHistory: data.latency,
    lastManualResult: data.lastManualResult,
    downloaderStats: data.downloaderStats,
    nowSeconds: NOW_MS / 1000,
    recognizeIsp: (isp) => (isp === "TE Data" ? "WE" : null),
    ...over,
  });
}

const actions = () => ({
  onOpenTab: vi.fn(),
  onOpenQuotaSetup: vi.fn(),
  onOpenAutoDownload: vi.fn(),
  onRunSpeedTest: vi.fn(),
});

function renderBoth(data: ShellData, derivedOver: Partial<DerivedInputs> = {}, ranHere = false) {
  const derived = derive(data, derivedOver);
  const a = actions();
  render(
    <>
      <OverviewView data={data} derived={derived} manualTestRunning={false} manualTestRanHere={ranHere} {...a} />
      <StatusColumnView data={data} derived={derived} manualTestRanHere={ranHere} nowMs={NOW_MS} {...a} />
    </>,
  );
  return a;
}

const text = (id: string) => screen.getByTestId(id).textContent;

const speedRow = {
  id: 1,
  download_mbps: 56.78,
  upload_mbps: 9.5,
  ping_ms: 61,
  jitter_ms: 4,
  throttle_status: "none",
  recorded_at: 0,
  formatted_date: "",
  source: "auto-app",
};

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(KEYS.lang, "en");
  resetI18n();
});

// Rendering whole views is slow on a busy machine.
describe("overview and status column", { timeout: 30_000 }, () => {
  it.each([
    {
      used: 40,
      main: "110.0 GB remaining",
      usedOf: "40.0 of 150 GB used (27%) · 20 days left",
      pace: "On track",
      column: "73%110 GB left",
    },
    {
      used: 60,
      main: "90.0 GB remaining",
      usedOf: "60.0 of 150 GB used (40%) · 20 days left",
      pace: "faster",
      column: "60%90 GB left",
    },
  ])("150 GB plan with $used GB used on day 10 of 30", ({ used, main, usedOf, pace, column }) => {
    renderBoth(shellData({ quota: quota(150, used) }));
    expect(text("ov-quota-main")).toBe(main);
    expect(text("ov-quota-used")).toBe(usedOf);
    expect(text("ov-pace")).toContain(pace);
    expect(screen.getByText("Day 10 of 30")).toBeTruthy();
    expect(text("sc-quota")).toContain(column);
  });

  it("takes a matching synced account row over the local figures", () => {
    const row: IspAccountRow = {
      isp: "WE",
      quota_gb: 50,
      used_gb: 12.5,
      remaining_gb: 37.5,
      has_quota_cap: true,
      source: "portal",
    };
    renderBoth(shellData({ quota: quota(150, 40), syncedRow: row }));
    expect(text("ov-quota-main")).toBe("37.5 GB remaining");
    expect(text("ov-quota-used")).toContain("12.5 of 50 GB used (25%)");
    expect(text("sc-smart-quota")).toContain("SyncedActive");
  });

  it("sends an unset plan to the quota setup from both places", () => {
    const a = renderBoth(shellData({ quota: { ...quota(0, 0), config: { quota_setup_completed: false } } as never }));
    expect(text("sc-quota")).toContain("SetupRequired");
    fireEvent.click(screen.getByText("Configure plan"));
    fireEvent.click(screen.getByTestId("sc-quota"));
    expect(a.onOpenQuotaSetup).toHaveBeenCalledTimes(2);
    expect(a.onOpenTab).not.toHaveBeenCalled();
  });

  it("shows the shield profile, the optimizer preset and the hand-off port", () => {
    const shield = {
      installed: true,
      running: true,
      active_profile: "eg-we",
      active_profile_name: null,
      uptime_seconds: 185,
    } as ShieldStatus;
    const stats = { completed_count: 3, listener_active: true, last_extension_ping: 0 } as unknown as DownloaderStats;
    const a = renderBoth(
      shellData({
        shieldStatus: shield,
        downloaderStats: stats,
        audit: { active_preset: "data_saver", link_speed_mbps: 1000 },
      }),
    );
    const shieldTile = screen.getByTestId("sc-shield");
    expect(shieldTile.textContent).toBe("SHIELDActivewe");
    expect(shieldTile.title).toBe("DPI Shield: ACTIVE\nProfile: eg-we\nUptime: 3 min");
    expect(text("sc-optimizer")).toBe("OPTIMIZERDATA_SAVER1000 Mbps");
    expect(within(screen.getByTestId("ov-optimizer")).getByText("data saver")).toBeTruthy();
    expect(screen.getByText("Profile: DATA SAVER")).toBeTruthy();
    expect(text("ov-shield")).toContain("ACTIVE");
    expect(screen.getByText("3 completed")).toBeTruthy();

    const ext = screen.getByTestId("sc-extension");
    expect(ext.textContent).toContain("Auto-DL (52140)");
    expect(ext.title).toContain("Status: Listening (Port 52140)");
    fireEvent.click(ext);
    expect(a.onOpenTab).toHaveBeenCalledWith("downloads");
    expect(a.onOpenAutoDownload).toHaveBeenCalled();
  });

  it("reads speed from the newest row and ping from the samples when no test ran here", () => {
    const row = { ...speedRow, recorded_at: NOW_MS / 1000 - 90 };
    renderBoth(shellData({ speed: [row] }));
    expect(text("sc-speed")).toContain("57 Mbps1m ago");
    expect(text("sc-ping")).toContain("61 msFair");
    expect(screen.getByText("56.8")).toBeTruthy();
    expect(screen.getByText("9.50")).toBeTruthy();
    // The date is one run, kept on one line.
    expect(text("ov-speed-status")).toMatch(/^Tested on \u20682026-03-07\u00a0\d\d:\d\d\u2069$/);
  });

  it("says the histories cannot be read where it would ask for a first test, until a list was read", () => {
    const error = "Failed to open DB read-only: usage.db is not a regular file";
    const data = shellData({ speedError: error, latencyError: error });
    renderBoth(data, { speedError: error, latencyError: error });
    expect(text("ov-speed-status")).toBe("Speed test history cannot be read");
    expect(screen.getAllByText("Cannot be read")).toHaveLength(4);
    expect(screen.queryByText("Run a test to measure")).toBeNull();
    expect(screen.getByTestId("sc-speed").getAttribute("title")).toBe("Speed test history cannot be read");
    cleanup();
    // Read before: the last list stands, dated as ever.
    const row = { ...speedRow, recorded_at: NOW_MS / 1000 - 90 };
    renderBoth(shellData({ speed: [row], speedError: error }), { speedError: error });
    expect(text("ov-speed-status")).toMatch(/^Tested on /);
  });

  it("says when a test run here could not be saved to the history", () => {
    const result = {
      download_mbps: 80,
      upload_mbps: 20,
      ping_ms: 12,
      jitter_ms: 1,
      status: "none",
      is_vpn: false,
      vpn_warning: null,
      connection_medium: null,
      link_speed_mbps: null,
      wifi_bottleneck_detected: false,
    };
    for (const stored of [true, false]) {
      renderBoth(shellData({ lastManualResult: { ...result, stored } }), {}, true);
      const said = stored ? "Completed just now" : "Completed just now, but not saved to the history";
      expect(text("ov-speed-status")).toBe(said);
      expect(text("sc-speed")).toContain(`80 Mbps${stored ? said : "Not saved to history"}`);
      expect(screen.getByTestId("sc-speed").getAttribute("title")).toContain(said);
      cleanup();
    }
  });

  it("shows a failed test as failed, with no figures drawn from it", () => {
    const failed = {
      id: 2,
      download_mbps: 0,
      upload_mbps: 0,
      ping_ms: 0,
      jitter_ms: 0,
      throttle_status: "test_failed",
      recorded_at: NOW_MS / 1000 - 30,
      formatted_date: "",
      source: "manual",
    };
    renderBoth(shellData({ speed: [failed] }));
    expect(text("ov-speed-status")).toBe("Test Failed");
    expect(text("sc-speed")).toContain("—");
    expect(text("sc-speed")).toContain("Test Failed");
    expect(screen.queryByText("0.00")).toBeNull();
    expect(document.body.textContent).not.toContain("Tested on");
  });
});
