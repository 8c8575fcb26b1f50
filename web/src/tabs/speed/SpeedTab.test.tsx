import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BenchmarkResult, PingSample, SpeedTestRecord } from "../../bridge/records";
import { installFakeBridge, type CommandHandler, type FakeBridge } from "../../testing/fakeBridge";
import { settle, startOnFakeClock } from "../../testing/pageStart";
import { SpeedTab } from "./SpeedTab";
import {
  newestAutoRow,
  parseStoredTier,
  realizationColor,
  realizationPercent,
  reportErrorText,
  sourceLabel,
  topFigures,
} from "./speedView";
import { KEYS } from "../../storage/storage";
import { HISTORY_RESTORING } from "../../measure/historyRead";
import { setLang } from "../../i18n";
import ar from "../../i18n/ar.json";
import en from "../../i18n/en.json";

const row = (over: Partial<SpeedTestRecord> = {}): SpeedTestRecord => ({
  id: 1,
  download_mbps: 42.5,
  upload_mbps: 9.25,
  ping_ms: 18,
  jitter_ms: 2,
  throttle_status: "none",
  recorded_at: 1_765_000_000,
  formatted_date: "",
  source: "auto-app",
  ...over,
});

const sample: PingSample = {
  id: 9,
  ping_ms: 31,
  jitter_ms: 4,
  recorded_at: 1_765_000_000,
  formatted_time: "",
  is_vpn: false,
};

const result = (over: Partial<BenchmarkResult> = {}): BenchmarkResult => ({
  download_mbps: 87.46,
  upload_mbps: 19.2,
  ping_ms: 12,
  jitter_ms: 1,
  status: "none",
  is_vpn: false,
  vpn_warning: null,
  connection_medium: "ethernet",
  link_speed_mbps: 1000,
  wifi_bottleneck_detected: false,
  stored: true,
  ...over,
});

describe("speed tab figures", () => {
  it("reads a stored tier only when it is one of the offered tiers", () => {
    expect([null, "", "100", "abc", "150", " 30 "].map(parseStoredTier)).toEqual([null, null, 100, null, null, 30]);
  });

  it("takes each tile from the result, else the newest row, else the newest sample", () => {
    expect(topFigures(null, null, null)).toEqual({
      rateLimited: false,
      download: 0,
      upload: 0,
      ping: 0,
      jitter: 0,
      status: null,
    });
    expect(topFigures(null, null, sample)).toMatchObject({ ping: 31, jitter: 4, status: null });
    expect(topFigures(null, row(), sample)).toMatchObject({ download: 42.5, ping: 18, status: "none" });
    expect(topFigures(result({ status: "possible_throttle" }), row(), sample)).toMatchObject({
      download: 87.46,
      ping: 12,
      status: "possible_throttle",
    });
  });

  it("shows the 429 state from the history only until a test of this mount answers", () => {
    const limited = row({ throttle_status: "rate_limited" });
    expect(topFigures(null, limited, null).rateLimited).toBe(true);
    expect(topFigures(result(), limited, null)).toMatchObject({ rateLimited: false, status: "none" });
    expect(topFigures(result({ status: "rate_limited" }), row(), null).rateLimited).toBe(true);
  });

  it.each([
    [85.5, 100, 86, "emerald"],
    [49.6, 100, 50, "amber"],
    [39.9, 100, 40, "rose"],
    [45, 30, 150, "emerald"],
    [79.4, 100, 79, "amber"],
  ])("realizes %s Mbps on a %s tier as %s%% in %s", (down, tier, pct, color) => {
    expect(realizationPercent(down, tier)).toBe(pct);
    expect(realizationColor(realizationPercent(down, tier))).toBe(color);
  });

  it("realizes nothing without a tier or an automatic row", () => {
    expect(realizationPercent(null, 100)).toBe(0);
    expect(realizationPercent(50, null)).toBe(0);
    expect(
      newestAutoRow([row({ id: 3, source: "manual-app" }), row({ id: 2, source: null }), row({ id: 1 })])?.id,
    ).toBe(1);
    expect(newestAutoRow([row({ source: "manual-app" })])).toBeNull();
  });

  it("labels the history's sources", () => {
    expect(["auto-app", "manual-app", "manual-web", null].map((s) => sourceLabel(s))).toEqual([
      { label: "App (Auto)", color: "cyan" },
      { label: "App (Manual)", color: "purple" },
      { label: "Web (Manual)", color: "emerald" },
      { label: "Web (Manual)", color: "emerald" },
    ]);
  });

  it("drops a leading Error: and its blanks from a report failure", () => {
    expect(reportErrorText("Error:   Failed to open database: x")).toBe("Failed to open database: x");
    expect(reportErrorText("ERROR:Prepare query failed")).toBe("Prepare query failed");
    expect(reportErrorText("Not enough automatic test history yet")).toBe("Not enough automatic test history yet");
    expect(reportErrorText("An Error: inside")).toBe("An Error: inside");
  });
});

describe("speed tab", () => {
  let fake: FakeBridge;
  const refresh = vi.fn();

  function mount(commands: Record<string, CommandHandler>, speed: SpeedTestRecord[] = [], latency: PingSample[] = []) {
    fake = installFakeBridge({ label: "dashboard", commands });
    return render(<SpeedTab speed={speed} latency={latency} speedError={null} onRefresh={refresh} />);
  }

  beforeEach(() => {
    startOnFakeClock();
    refresh.mockReset();
  });

  afterEach(() => {
    fake?.remove();
    vi.useRealTimers();
  });

  it("steps its button through the timed phases, then shows the result and asks for a refresh", async () => {
    let answer!: (r: BenchmarkResult) => void;
    mount({ trigger_manual_speed_test: () => new Promise<BenchmarkResult>((r) => (answer = r)) }, [row()]);
    const button = screen.getByTestId("run-speed-test-btn");
    fireEvent.click(button);
    expect((button as HTMLButtonElement).disabled).toBe(true);
    expect(button.textContent).toBe("Measuring ping…");
    await settle(2_499);
    expect(button.textContent).toBe("Measuring ping…");
    await settle(1);
    expect(button.textContent).toBe("Measuring download…");
    await settle(10_000);
    expect(button.textContent).toBe("Measuring upload…");
    await settle(8_000);
    expect(button.textContent).toBe("Finalizing…");

    await act(async () => answer(result({ wifi_bottleneck_detected: true })));
    expect((button as HTMLButtonElement).disabled).toBe(false);
    expect(button.textContent).toBe("Run Speed Test");
    expect(screen.getByTestId("speed-download").textContent).toBe("87.5Mbps");
    expect(screen.getByTestId("speed-last-tested").textContent).toBe("Last tested: Completed just now");
    expect(refresh).toHaveBeenCalledTimes(1);

    // The Wi-Fi notice, dismissed for good.
    fireEvent.click(screen.getByTestId("speed-wifi-dismiss"));
    expect(screen.queryByTestId("speed-wifi-notice")).toBeNull();
    expect(localStorage.getItem(KEYS.wifiBottleneckDismissed)).toBe("true");
  });

  it("says when the result could not be saved to the history, in both languages", async () => {
    mount({ trigger_manual_speed_test: () => result({ stored: false }) }, [row()]);
    fireEvent.click(screen.getByTestId("run-speed-test-btn"));
    await settle();
    expect(screen.getByTestId("speed-download").textContent).toBe("87.5Mbps");
    expect(screen.getByTestId("speed-last-tested").textContent).toBe(
      "Last tested: Completed just now, but not saved to the history",
    );
    await act(async () => setLang("ar"));
    try {
      expect(screen.getByTestId("speed-last-tested").textContent).toContain("لم يُحفظ في السجل");
    } finally {
      await act(async () => setLang("en"));
    }
  });

  it("shows a failed test's text and falls back to the history", async () => {
    mount({ trigger_manual_speed_test: () => Promise.reject("Failed to open DB: disk I/O error") }, [row()]);
    fireEvent.click(screen.getByTestId("run-speed-test-btn"));
    await settle();
    expect(screen.getByTestId("speed-test-error").textContent).toBe("Test error: Failed to open DB: disk I/O error");
    expect(screen.getByTestId("speed-download").textContent).toBe("42.5Mbps");
    expect(refresh).not.toHaveBeenCalled();
  });

  it("shows the 429 notice from the history until a normal test finishes", async () => {
    mount({ trigger_manual_speed_test: () => result() }, [row({ throttle_status: "rate_limited", download_mbps: 3 })]);
    expect(screen.getByTestId("speed-rate-limited")).toBeTruthy();
    expect(screen.getByTestId("speed-download").textContent).toBe("0.00Mbps (429)");
    expect(screen.getByTestId("speed-status").textContent).toBe("Rate Limited (429)");
    fireEvent.click(screen.getByTestId("run-speed-test-btn"));
    await settle();
    expect(screen.queryByTestId("speed-rate-limited")).toBeNull();
    expect(screen.getByTestId("speed-status").textContent).toBe("Optimal · Normal");
  });

  it("asks for a tier before the report, then sends the saved location, or nulls when it cannot be read", async () => {
    mount({
      get_connection_meta: () => Promise.reject("no config"),
      generate_my_speed_report: () => ({ sample_count: 7, file_path: "/tmp/r.html" }),
    });
    fireEvent.click(screen.getByTestId("download-speed-report-btn"));
    expect(screen.getByTestId("speed-report-message").textContent).toBe(
      "Please select your plan tier above before downloading your speed report.",
    );
    const tier = screen.getByTestId("speed-tier");
    expect(document.activeElement).toBe(tier);
    expect(tier.className).toContain("speed-tier-alert");
    await settle(2_500);
    expect(tier.className).not.toContain("speed-tier-alert");
    expect(fake.callsOf("generate_my_speed_report")).toHaveLength(0);

    fireEvent.change(tier, { target: { value: "100" } });
    expect(localStorage.getItem(KEYS.planSpeedMbps)).toBe("100");
    fireEvent.click(screen.getByTestId("download-speed-report-btn"));
    await settle();
    expect(fake.callsOf("generate_my_speed_report")).toEqual([
      { selectedTierMbps: 100, planName: "100 Mbps Tier", isp: null, district: null, city: null },
    ]);
    expect(screen.getByTestId("speed-report-message").textContent).toBe(
      "Report saved to Downloads and opened in browser (7 auto tests).",
    );

    fake.commands.get_connection_meta = () => ({ isp: "WE", district: "Maadi", city: "Cairo" });
    fake.commands.generate_my_speed_report = () =>
      Promise.reject(
        "Not enough automatic test history yet, check back in a few days (found 2 of 5 required automatic tests).",
      );
    fireEvent.click(screen.getByTestId("download-speed-report-btn"));
    await settle();
    expect(fake.callsOf("generate_my_speed_report")[1]).toMatchObject({ isp: "WE", district: "Maadi", city: "Cairo" });
    expect(screen.getByTestId("speed-report-message").textContent).toMatch(/^Not enough automatic test history/);
  });

  it("realizes the plan against the newest automatic row only", () => {
    localStorage.setItem(KEYS.planSpeedMbps, "100");
    const { rerender } = mount({}, [
      row({ id: 2, source: "manual-app", download_mbps: 99 }),
      row({ download_mbps: 85.5 }),
    ]);
    fireEvent.click(screen.getByTestId("speed-plan-toggle"));
    const pct = screen.getByTestId("speed-realization-pct");
    expect(pct.textContent).toBe("86%");
    expect(pct.className).toContain("emerald");
    expect((screen.getByTestId("speed-realization-bar") as HTMLElement).style.width).toBe("86%");

    rerender(<SpeedTab speed={[row({ source: "manual-app" })]} latency={[]} speedError={null} onRefresh={refresh} />);
    expect(screen.getByTestId("speed-realization").textContent).toContain(
      "No automatic background test recorded yet — runs automatically when idle.",
    );
  });

  it("lists the ten newest rows, or one cell saying there are none", () => {
    const { rerender } = mount(
      {},
      Array.from({ length: 12 }, (_, i) => row({ id: i, source: i % 2 ? "manual-app" : "auto-app" })),
    );
    const rows = screen.getAllByTestId("speed-history-row");
    expect(rows).toHaveLength(10);
    expect(rows[1].textContent).toContain("App (Manual)");
    expect(rows[0].textContent).toContain("42.5 Mbps");

    rerender(<SpeedTab speed={[]} latency={[]} speedError={null} onRefresh={refresh} />);
    const cell = screen.getByText(/No speed tests recorded yet/);
    expect(cell.getAttribute("colspan")).toBe("6");
  });

  it("says a history it cannot read cannot be read, above the tests read last, and never that none were recorded", async () => {
    const error = "Failed to open DB read-only: usage.db is a link, not followed";
    localStorage.setItem(KEYS.planSpeedMbps, "100");
    const { rerender } = mount({});
    rerender(<SpeedTab speed={[]} latency={[]} speedError={error} onRefresh={refresh} />);
    fireEvent.click(screen.getByTestId("speed-plan-toggle"));
    const notice = screen.getByTestId("speed-history-unread");
    expect(notice.textContent).toBe(`Speed test history cannot be read${en.common.nothingReadYet}${error}`);
    expect(notice.getAttribute("title")).toBe(error);
    expect(screen.queryByTestId("speed-history")).toBeNull();
    expect(screen.getByTestId("speed-realization-unread").textContent).toBe(en.speed.historyUnread);
    // No zeros as figures either.
    expect(screen.getByTestId("speed-download").textContent).toBe("—");
    expect(screen.getByTestId("speed-ping").textContent).toBe("—");
    expect(screen.getByTestId("tab-speed").textContent).not.toMatch(
      /No speed tests recorded|No automatic background test/,
    );

    rerender(<SpeedTab speed={[row()]} latency={[]} speedError={error} onRefresh={refresh} />);
    expect(screen.getByTestId("speed-history-unread").textContent).toContain(en.speed.historyUnreadHeld);
    expect(screen.getAllByTestId("speed-history-row")).toHaveLength(1);
    expect(screen.getByTestId("speed-download").textContent).toBe("42.5Mbps");

    await act(async () => setLang("ar"));
    try {
      expect(screen.getByTestId("speed-history-unread").textContent).toContain(ar.speed.historyUnread);
      expect(screen.getByTestId("speed-history-unread").textContent).toContain(ar.speed.historyUnreadHeld);
    } finally {
      await act(async () => setLang("en"));
    }
    rerender(<SpeedTab speed={[row()]} latency={[]} speedError={null} onRefresh={refresh} />);
    expect(screen.queryByTestId("speed-history-unread")).toBeNull();
  });

  it("says a history being restored is being restored, in both languages, without the program's English", async () => {
    const { rerender } = mount({});
    rerender(<SpeedTab speed={[]} latency={[]} speedError={HISTORY_RESTORING} onRefresh={refresh} />);
    const notice = () => screen.getByTestId("speed-history-unread");
    expect(notice().textContent).toBe(`${en.common.historyRestoring}${en.common.historyRestoringDesc}`);
    expect(notice().getAttribute("title")).toBe(HISTORY_RESTORING);
    await act(async () => setLang("ar"));
    try {
      expect(notice().textContent).toBe(`${ar.common.historyRestoring}${ar.common.historyRestoringDesc}`);
      rerender(<SpeedTab speed={[row()]} latency={[]} speedError={HISTORY_RESTORING} onRefresh={refresh} />);
      expect(notice().textContent).toBe(`${ar.common.historyRestoring}${ar.speed.historyUnreadHeld}`);
    } finally {
      await act(async () => setLang("en"));
    }
  });
});
