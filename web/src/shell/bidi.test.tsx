// Every view in Arabic, filled with what the program sends in English
// (messages, dates, names, figures with units): no such text may be laid out
// in the wrong order by the right-to-left flow around it.
import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetI18n } from "../i18n";
import { bidiFindings, atRisk, unisolatedEnglish } from "../testing/bidiScan";
import { installFakeBridge, type CommandHandler, type FakeBridge } from "../testing/fakeBridge";
import { settle } from "../testing/pageStart";
import { quotaStatus } from "../testing/quotaStatus";
import { GB } from "../quota/quotaLogic";
import { App } from "./App";
import { signedOut, type ShellServices } from "./services";
import { KEYS } from "../storage/storage";

vi.setConfig({ testTimeout: 60_000 });

const NOW = 1_766_000_000;

function services(): ShellServices {
  return {
    recognizeIsp: () => "WE",
    resolveQuotaPolicy: () => ({ code: "EG", name: "Egypt", hasQuotaCap: true, quotaPolicy: "Capped" }),
    lookupGeo: async () => ({
      countryCode: "EG",
      country: "Egypt",
      isp: "TE Data",
      city: "Cairo",
      policy: { code: "EG", name: "Egypt", hasQuotaCap: true, quotaPolicy: "Capped" },
    }),
    backend: null,
    auth: signedOut,
  };
}

const task = {
  id: "t1",
  url: "https://mirror.example/big.iso",
  filename: "ubuntu-24.04-desktop-amd64.iso",
  dest_path: "C:\\Users\\me\\Downloads\\ubuntu-24.04-desktop-amd64.iso",
  total_bytes: 40 * 1024 * 1024,
  downloaded_bytes: 13_443_000,
  percent: 32.1,
  speed_bytes_per_sec: 2_500_000,
  elapsed_secs: 6,
  eta_secs: 11,
  connections: 4,
  status: "downloading",
  error: null,
  segments: [{ index: 0, start: 0, end: 10, downloaded: 5, total: 10, percent: 50, status: "active" }],
  single_conn_speed_bps: 0,
  est_time_saved_secs: 4,
  worker_logs: ["Segment 0: connected"],
};

// What a busy program answers, in English as it always does.
function program(over: Record<string, CommandHandler> = {}): Record<string, CommandHandler> {
  return {
    get_app_version: () => "1.4.2",
    get_brolt_config: () => ({ broadband_mode: "capped", quota_gb: 140, reset_day: 1 }),
    get_time_format: () => ({ uses_12_hour: false, format_string: "HH:mm" }),
    get_test_mode_status: () => false,
    get_beta_consent_status: () => "2026-01-01T00:00:00Z",
    check_for_app_updates: () => ({ has_update: false, latest_version: "1.4.2", current_version: "1.4.2" }),
    get_network_usage_totals: () => ({
      today_bytes: 3 * GB,
      today_sent: GB,
      today_received: 2 * GB,
      weekly_bytes: 9 * GB,
      monthly_30d_bytes: 40 * GB,
      yearly_bytes: 400 * GB,
      cycle_bytes: 40 * GB,
      lifetime_bytes: 900 * GB,
      top_processes: [
        {
          process_name: "RuntimeBroker.exe",
          bytes_sent: 1000,
          bytes_received: 2_000_000,
          total_bytes: 2_001_000,
          percentage_of_today: 67.9,
        },
      ],
    }),
    get_latency_history: () =>
      [40, 45, 41].map((ping_ms, i) => ({
        id: i + 1,
        ping_ms,
        jitter_ms: 4,
        recorded_at: NOW - (3 - i) * 300,
        formatted_time: "",
        is_vpn: false,
      })),
    get_speed_test_history: () => [
      {
        id: 1,
        download_mbps: 56.78,
        upload_mbps: 9.5,
        ping_ms: 41,
        jitter_ms: 4,
        throttle_status: "none",
        recorded_at: NOW - 3600,
        formatted_date: "",
        source: "manual",
      },
    ],
    get_quota_and_pause_status: () =>
      quotaStatus({
        cycle_start: "Dec 01, 2026",
        next_reset: "Jan 01, 2027",
        pause_active: true,
        windows_update_stage: "mid_cycle_holding",
      }),
    get_windows_update_delayer_status: () => ({ enabled: true }),
    get_service_status: () => ({ is_installed: true, is_running: true, status_text: "Active" }),
    get_latest_outage_notification: () => ({
      id: 3,
      device_id: "d1",
      isp: "TE Data",
      city: "Cairo",
      district: null,
      issue_type: "Total Blackout",
      reported_at: NOW - 120,
      formatted_time: "",
      response_status: "ERR: Resolving timed out after 5000 milliseconds",
      dismissed: false,
      message: "Looks like your internet may be down — reported it anonymously to help others nearby.",
    }),
    get_connection_meta: () => ({ district: "Maadi", isp: "TE Data", city: "Cairo" }),
    get_downloader_stats: () => ({
      total_bytes_downloaded: 5 * GB,
      total_est_seconds_saved: 75,
      completed_count: 3,
      listener_port: 52140,
      listener_active: true,
      last_extension_ping: 0,
    }),
    get_shield_addon_status: () => null,
    get_downloader_state: () => task,
    get_downloader_history: () => [
      {
        id: "h1",
        filename: "setup.exe",
        size_bytes: 80_000_000,
        connections: 6,
        avg_speed_bps: 3_000_000,
        est_time_saved_secs: 12,
        completed_at: NOW - 7200,
        dest_path: "C:\\Users\\me\\Downloads\\setup.exe",
      },
    ],
    get_download_directory: () => ({ path: "C:\\Users\\me\\Downloads", free_bytes: 120 * GB }),
    get_optimizer_audit: () => ({
      adapter_name: "Ethernet 2",
      link_speed_mbps: 1000,
      current_dns: ["1.1.1.1", "1.0.0.1"],
      is_dhcp_dns: false,
      dns_provider: "Cloudflare",
      congestion_provider: "cubic",
      current_mtu: 1500,
      optimal_mtu: 1492,
      optimizations_available_count: 2,
      has_restore_snapshot: true,
      active_preset: "auto",
    }),
    get_optimizer_restore_info: () => ({ applied_preset: "auto", is_dhcp: true, dns_servers: [] }),
    get_system_dns_info: () => ({ adapter_name: "Ethernet 2", current_dns: ["1.1.1.1"], is_dhcp: false }),
    get_gaming_mode: () => false,
    get_telemetry_opt_in: () => true,
    get_autostart_status: () => true,
    get_metered_connection_status: () => ({ is_metered: false, active_adapter_name: "Ethernet 2" }),
    sync_smart_quota_renewal: () => null,
    save_location_and_isp: () => null,
    ...over,
  };
}

let fake: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW * 1000, toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date"] });
  localStorage.clear();
  localStorage.setItem(KEYS.lang, "ar");
  resetI18n();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => {
  fake?.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the finder", () => {
  it.each([
    ["Collecting ping samples...", true],
    ["12.82 MB", true],
    ["Current DNS (Ethernet 2):", true],
    ["57 Mbps", true],
    ["(100 Mbps Bottleneck)", true],
    ["v1.4.2", false],
    ["1h ago", false],
    ["Download Accelerator", false],
    ["جارٍ التحميل...", false],
    ["\u2068Jan 01, 2027\u2069", false],
    ["45%", false],
  ])("%j at risk: %s", (text, risk) => {
    expect(atRisk(text)).toBe(risk);
  });
});

const TABS = [
  "overview",
  "usage",
  "downloads",
  "speed",
  "latency",
  "quota",
  "household",
  "optimizer",
  "shield",
  "settings",
];

describe("Arabic views", () => {
  it.each(TABS)("the %s tab keeps English and figures in their own order", async (tab) => {
    fake = installFakeBridge({ label: "dashboard", commands: program() });
    render(<App services={services()} search={`?tab=${tab}`} />);
    await settle();
    await settle(100);
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    expect(bidiFindings(document.body)).toEqual([]);
  });

  it("the widget keeps English and figures in their own order", async () => {
    fake = installFakeBridge({ label: "main", commands: program() });
    render(<App services={services()} />);
    await settle();
    await settle(100);
    expect(bidiFindings(document.body)).toEqual([]);
  });
});

describe("Arabic states and dialogs", () => {
  async function show(label: string, search: string, over: Record<string, CommandHandler> = {}) {
    fake = installFakeBridge({ label, commands: program(over) });
    render(<App services={services()} search={search} />);
    await settle();
    await settle(100);
  }
  const click = async (el: Element) => {
    fireEvent.click(el);
    await settle(100);
  };

  it("the widget before any ping sample and with nothing answered", async () => {
    await show("main", "", { get_latency_history: () => [], get_speed_test_history: () => [] });
    expect(bidiFindings(document.body)).toEqual([]);
  });

  it.each([
    ["the burn window", { days_elapsed: 28, days_remaining: 2, windows_update_stage: "end_cycle_surplus_unpaused" }],
    ["quota running low", { used_bytes: 135 * GB, windows_update_stage: "low_quota_holding" }],
  ])("the quota tab: %s", async (_name, over) => {
    await show("dashboard", "?tab=quota", {
      get_quota_and_pause_status: () =>
        quotaStatus({ cycle_start: "Dec 01, 2026", next_reset: "Jan 01, 2027", ...over }),
    });
    expect(screen.getByTestId("tab-quota")).toBeTruthy();
    expect(bidiFindings(document.body)).toEqual([]);
  });

  // The tab's own English words (the calculator's, the delayer's, the
  // badges the quota tab keeps in English) stand apart from the Arabic.
  const noPlan = quotaStatus({ monthly_quota_bytes: 0, windows_update_stage: "no_quota" });
  noPlan.config = { ...noPlan.config, quota_setup_completed: false, quota_gb: 0, quota_bytes: 0 };
  it.each([
    ["no plan set", noPlan, { broadband_mode: "auto" }],
    [
      "a hold with a deficit",
      quotaStatus({ used_bytes: 120 * GB, pause_active: true, windows_update_stage: "mid_cycle_paused" }),
      {},
    ],
    [
      "the last days' surplus",
      quotaStatus({ days_remaining: 2, windows_update_stage: "end_cycle_surplus_unpaused" }),
      {},
    ],
    [
      "an unlimited plan",
      quotaStatus({ broadband_mode: "unlimited", windows_update_stage: "unlimited" }),
      { broadband_mode: "unlimited" },
    ],
  ])("the quota tab unfolded: %s", async (_name, status, config) => {
    await show("dashboard", "?tab=quota", {
      get_quota_and_pause_status: () => ({ ...status, cycle_start: "Dec 01, 2026", next_reset: "Jan 01, 2027" }),
      get_brolt_config: () => ({ broadband_mode: "capped", quota_gb: 140, reset_day: 1, ...config }),
    });
    const tab = screen.getByTestId("tab-quota");
    await click(screen.getByText("حاسبة باقات الإضافة"));
    await click(screen.getByText("التفاصيل التقنية"));
    expect(bidiFindings(tab)).toEqual([]);
    expect(unisolatedEnglish(tab)).toEqual([]);
  });

  it("the latency tab's resolver view", async () => {
    await show("dashboard", "?tab=latency");
    await click(screen.getByTestId("latency-view-dns"));
    expect(screen.getByTestId("latency-current-dns")).toBeTruthy();
    expect(bidiFindings(document.body)).toEqual([]);
  });

  it("the metered confirmation", async () => {
    await show("dashboard", "?tab=settings");
    await click(document.getElementById("metered-mode-toggle-btn")!);
    expect(screen.getByTestId("metered-confirm")).toBeTruthy();
    expect(bidiFindings(document.body)).toEqual([]);
  });

  it("the optimizer's inspector", async () => {
    await show("dashboard", "?tab=optimizer");
    await click(screen.getAllByTitle("فحص إعدادات النظام التي تغيّرت")[0]);
    expect(screen.getByTestId("optimizer-inspector")).toBeTruthy();
    expect(bidiFindings(document.body)).toEqual([]);
  });

  it("the sign-in dialog, each of its tabs", async () => {
    await show("dashboard", "?tab=overview");
    await click(screen.getByTestId("sign-in-button"));
    expect(screen.getByTestId("auth-modal")).toBeTruthy();
    expect(bidiFindings(document.body)).toEqual([]);
    for (const tab of screen.getByTestId("auth-modal").querySelectorAll('[role="tab"]')) {
      await click(tab);
      expect(bidiFindings(document.body)).toEqual([]);
    }
  });

  it("the beta checklist", async () => {
    await show("dashboard", "?tab=overview&beta=1");
    await click(screen.getByTitle("Open Beta Testing Readiness Checklist"));
    expect(document.querySelector(".beta-modal")).toBeTruthy();
    expect(bidiFindings(document.body)).toEqual([]);
  });

  it("the automatic-download dialog", async () => {
    await show("dashboard", "?tab=downloads");
    await click(screen.getByTestId("open-auto-download"));
    expect(screen.getByTestId("auto-download-modal")).toBeTruthy();
    expect(bidiFindings(document.body)).toEqual([]);
  });

  it("the testing agreement, then both tabs of the quota set-up", async () => {
    const status = quotaStatus({ monthly_quota_bytes: 0 });
    status.config.quota_setup_completed = false;
    status.config.quota_gb = 0;
    await show("dashboard", "?tab=overview", {
      get_beta_consent_status: () => null,
      get_quota_and_pause_status: () => status,
      get_brolt_config: () => ({ broadband_mode: "auto" }),
    });
    expect(screen.queryByTestId("quota-setup")).toBeNull();
    expect(bidiFindings(document.body)).toEqual([]);
    fake.commands.record_beta_consent = () => null;
    await click(document.querySelector(".beta-consent-ack input")!);
    await click(document.querySelector(".beta-consent .button-primary")!);
    expect(screen.getByTestId("quota-setup")).toBeTruthy();
    expect(screen.getAllByRole("tab")).toHaveLength(2);
    for (const tab of screen.getAllByRole("tab")) {
      await click(tab);
      expect(bidiFindings(document.body)).toEqual([]);
    }
  });
});
