import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProcessUsage, QuotaAndPauseStatus, ServiceStatus, UsageTotals } from "../../bridge/records";
import { resetI18n } from "../../i18n";
import { GIB } from "../../shell/derived";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { UsageTab, type UsageTabViewProps } from "./UsageTab";
import { cycleFigures, datePart, mergeShellRecord, tableRows } from "./usageModel";
import { KEYS } from "../../storage/storage";

const proc = (process_name: string, total_bytes: number, percentage_of_today: number | null = 0): ProcessUsage => ({
  process_name,
  total_bytes,
  bytes_received: total_bytes,
  bytes_sent: 0,
  percentage_of_today,
});

function totals(over: Partial<UsageTotals> = {}): UsageTotals {
  return {
    today_bytes: 0,
    today_sent: 0,
    today_received: 0,
    weekly_bytes: 0,
    monthly_30d_bytes: 0,
    yearly_bytes: 0,
    cycle_bytes: 0,
    lifetime_bytes: 0,
    top_processes: [],
    ...over,
  };
}

const quota = (quotaBytes: number, over: Record<string, unknown> = {}, config: Record<string, unknown> = {}) =>
  ({
    monthly_quota_bytes: quotaBytes,
    used_bytes: 0,
    days_remaining: 12,
    cycle_start: "Mar 01, 2026",
    next_reset: "Apr 01, 2026",
    config: { quota_bytes: quotaBytes, reset_day: 1, broadband_mode: "capped", quota_setup_completed: true, ...config },
    ...over,
  }) as unknown as QuotaAndPauseStatus;

const running: ServiceStatus = { is_installed: true, is_running: true, status_text: "Active" };

describe("usage figures", () => {
  it.each([
    { name: "high keeps exactly 50 MiB", filter: "high", search: "", kept: ["edge.exe"] },
    { name: "active drops the silent", filter: "active", search: "", kept: ["edge.exe", "svchost.exe"] },
    { name: "all keeps everything", filter: "all", search: "", kept: ["edge.exe", "svchost.exe", "idle.exe"] },
    { name: "search ignores case", filter: "all", search: "EDGE", kept: ["edge.exe"] },
    { name: "search and filter together", filter: "high", search: "svc", kept: [] },
  ])("table: $name", ({ filter, search, kept }) => {
    const rows = [proc("edge.exe", 52_428_800), proc("svchost.exe", 52_428_799), proc("idle.exe", 0)];
    expect(tableRows(rows, search, filter).map((r) => r.process_name)).toEqual(kept);
  });

  it.each([
    { case: "150 GiB plan, 15 used", q: quota(150 * GIB), used: 15 * GIB, pct: 10, unlimited: false },
    { case: "over the quota stays at 100", q: quota(10 * GIB), used: 15 * GIB, pct: 100, unlimited: false },
    {
      case: "unlimited mode with a quota stored",
      q: quota(10 * GIB, {}, { broadband_mode: "unlimited" }),
      used: 1,
      pct: 100 * (1 / (10 * GIB)),
      unlimited: true,
    },
    { case: "zero quota after setup", q: quota(0), used: 5, pct: 0, unlimited: true },
    {
      case: "zero quota before setup",
      q: quota(0, {}, { quota_setup_completed: false }),
      used: 5,
      pct: 0,
      unlimited: false,
    },
  ])("cycle: $case", ({ q, used, pct, unlimited }) => {
    const f = cycleFigures(totals({ cycle_bytes: used }), null, q, running);
    expect(f.usedPercent).toBeCloseTo(pct, 6);
    expect(f.unlimited).toBe(unlimited);
  });

  it("takes cycle use from the shown record, then the frame's, then the quota status", () => {
    const q = quota(GIB, { used_bytes: 3 });
    expect(cycleFigures(totals({ cycle_bytes: 1 }), totals({ cycle_bytes: 2 }), q, running).cycleUsed).toBe(1);
    expect(cycleFigures(null, totals({ cycle_bytes: 2 }), q, running).cycleUsed).toBe(2);
    expect(cycleFigures(null, null, q, running).cycleUsed).toBe(3);
    expect(cycleFigures(null, null, null, running)).toMatchObject({ cycleUsed: 0, resetDay: 1 });
  });

  it.each([
    [null, true],
    [{ is_installed: true, is_running: false, status_text: "Stopped" }, true],
    [running, false],
  ])("service %o → offline %s", (service, offline) => {
    expect(cycleFigures(null, null, null, service).offline).toBe(offline);
  });

  it("keeps the timeframe's own list when the frame's record arrives", () => {
    const mine = totals({ weekly_bytes: 1, top_processes: [proc("week.exe", 1)] });
    const shell = totals({ weekly_bytes: 9, top_processes: [proc("cycle.exe", 9)] });
    const merged = mergeShellRecord(shell, mine)!;
    expect(merged.weekly_bytes).toBe(9);
    expect(merged.top_processes.map((p) => p.process_name)).toEqual(["week.exe"]);
  });
});

// Rendering whole views is slow on a busy machine.
it.each([
  ["Dec 01, 2026", "Dec 01, 2026"],
  ["2026-03-01 00:00:00", "2026-03-01"],
  ["2026-03-01T00:00:00.000Z", "2026-03-01"],
  ["Jan 31, 2027 23:59", "Jan 31, 2027"],
  ["2026-03-01", "2026-03-01"],
])("the cycle bound %j shows as the date %j", (text, date) => {
  expect(datePart(text)).toBe(date);
});

describe("usage tab", { timeout: 30_000 }, () => {
  let fake: FakeBridge;
  let answers: Record<string, UsageTotals | null | Error>;

  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem(KEYS.lang, "en");
    resetI18n();
    answers = {};
    fake = installFakeBridge({
      commands: {
        get_network_usage_totals: (args) => {
          const a = answers[String(args.timeframe)];
          if (a instanceof Error) throw a.message;
          return a ?? null;
        },
      },
    });
  });
  afterEach(() => {
    fake.remove();
    vi.restoreAllMocks();
  });

  function show(over: Partial<UsageTabViewProps> = {}) {
    const props: UsageTabViewProps = {
      usage: null,
      onRefresh: vi.fn(),
      refreshing: false,
      quickFilter: "all",
      onQuickFilter: vi.fn(),
      service: running,
      quota: null,
      onOpenQuotaSetup: vi.fn(),
      ...over,
    };
    const view = render(<UsageTab {...props} />);
    return { props, rerender: (next: Partial<UsageTabViewProps>) => view.rerender(<UsageTab {...props} {...next} />) };
  }

  const settle = () => act(async () => {});
  const appNames = () =>
    within(screen.getByTestId("us-table"))
      .queryAllByRole("row")
      .slice(1)
      .map((r) => r.querySelector("bdi")?.textContent ?? null);

  it("shows the service notice before the first refresh, and retry refreshes", async () => {
    const { props } = show({ service: null });
    await settle();
    expect(screen.getByTestId("us-offline").textContent).toContain("Background service offline");
    fireEvent.click(screen.getByText("Retry"));
    expect(props.onRefresh).toHaveBeenCalled();
    expect(fake.callsOf("get_network_usage_totals").at(-1)).toEqual({ timeframe: "daily" });
  });

  it("shows the cycle against the quota", async () => {
    show({ usage: totals({ cycle_bytes: 15 * GIB, today_received: 1536, today_sent: 1024 }), quota: quota(150 * GIB) });
    await settle();
    expect(screen.getByTestId("us-cycle-used").textContent).toBe("15 GB / 150 GB (10.0%)");
    expect(screen.getByTestId("us-quota-bar").textContent).toBe("10.0% consumed135 GB remaining");
    // Each date isolated and held on one line.
    expect(screen.getByTestId("us-cycle-window").textContent).toBe(
      "Cycle: \u2068Mar\u00a001,\u00a02026\u2069 – \u2068Apr\u00a001,\u00a02026\u2069",
    );
    expect(screen.getByTestId("us-resets").textContent).toBe("Resets on day 1 of each month · 12 days left");
    expect(screen.getByTestId("us-today").textContent).toBe("Downloaded: 1.5 KBUploaded: 1 KB");
  });

  it.each([
    {
      case: "over the quota",
      q: quota(10 * GIB),
      used: 15 * GIB,
      bar: "100.0% consumed0 B remaining",
      unmetered: false,
    },
    {
      case: "unlimited",
      q: quota(10 * GIB, {}, { broadband_mode: "unlimited" }),
      used: 15 * GIB,
      bar: null,
      unmetered: true,
    },
    { case: "no quota status", q: null, used: 15 * GIB, bar: null, unmetered: false },
  ])("quota line: $case", async ({ q, used, bar, unmetered }) => {
    show({ usage: totals({ cycle_bytes: used }), quota: q });
    await settle();
    expect(screen.queryByTestId("us-quota-bar")?.textContent ?? null).toBe(bar);
    expect(!!screen.queryByTestId("us-unmetered")).toBe(unmetered);
    expect(!!screen.queryByTestId("us-cycle-window")).toBe(q !== null);
  });

  it("asks for each timeframe, keeps its list through frame refreshes, and keeps the display on failure", async () => {
    const shell = totals({ today_bytes: 10, weekly_bytes: 70, top_processes: [proc("cycle.exe", 99, 104.3)] });
    answers.daily = totals({ today_bytes: 10, weekly_bytes: 70, top_processes: [proc("today.exe", 10, 104.3)] });
    answers.weekly = totals({
      today_bytes: 10,
      weekly_bytes: 70,
      top_processes: [proc("week-a.exe", 60, 85.7), proc("week-b.exe", 10, 14.3)],
    });
    const { rerender } = show({ usage: shell });
    await settle();
    expect(fake.callsOf("get_network_usage_totals")[0]).toEqual({ timeframe: "daily" });
    expect(appNames()).toEqual(["today.exe"]);
    // a share above 100 fills the bar and prints its own value
    const row = screen.getAllByRole("row")[1];
    expect(row.textContent).toContain("104.3%");
    expect((row.querySelector(".us-share-bar > div") as HTMLElement).style.width).toBe("100%");

    fireEvent.click(screen.getByRole("tab", { name: "Weekly" }));
    await settle();
    expect(fake.callsOf("get_network_usage_totals").at(-1)).toEqual({ timeframe: "weekly" });
    expect(appNames()).toEqual(["week-a.exe", "week-b.exe"]);
    expect(screen.getByTestId("us-frame-total").textContent).toContain("Past 7 days: 70 B");
    expect(screen.getByText("Weekly share")).toBeTruthy();

    // the frame's next record moves the totals, not the week's rows
    rerender({ usage: { ...shell, today_bytes: 20, weekly_bytes: 80 } });
    await settle();
    expect(screen.getByTestId("us-frame-total").textContent).toContain("Past 7 days: 80 B");
    expect(appNames()).toEqual(["week-a.exe", "week-b.exe"]);

    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    answers.monthly_30d = new Error("Database file not found at /x/usage.db");
    fireEvent.click(screen.getByRole("tab", { name: "Monthly" }));
    await settle();
    expect(fake.callsOf("get_network_usage_totals").at(-1)).toEqual({ timeframe: "monthly_30d" });
    expect(errors).toHaveBeenCalledWith(
      "Failed to fetch usage for timeframe:",
      "Database file not found at /x/usage.db",
    );
    expect(appNames()).toEqual(["week-a.exe", "week-b.exe"]);
  });

  it("shows a program's name in the order it is stored, and its tooltip too", async () => {
    answers.daily = totals({ top_processes: [proc("evil\u202Egnp.exe", 10), proc("<img src=x onerror=alert(1)>", 5)] });
    show();
    await settle();
    expect(appNames()).toEqual(["evil‹U+202E›gnp.exe", "<img src=x onerror=alert(1)>"]);
    const cells = screen.getByTestId("us-table").querySelectorAll("td.us-app");
    expect(cells[0].getAttribute("title")).toBe("evil‹U+202E›gnp.exe");
    expect(screen.getByTestId("us-table").querySelector("img")).toBeNull();
    // The search still works on the stored name.
    fireEvent.change(screen.getByPlaceholderText("Filter apps…"), { target: { value: "gnp" } });
    expect(appNames()).toEqual(["evil‹U+202E›gnp.exe"]);
  });

  it("filters by the frame's quick filter and the search box", async () => {
    answers.daily = totals({ top_processes: [proc("Chrome.exe", 60 * 1024 * 1024), proc("idle.exe", 0)] });
    const { props, rerender } = show({ quickFilter: "active" });
    await settle();
    expect(appNames()).toEqual(["Chrome.exe"]);
    fireEvent.click(screen.getByRole("button", { name: "High usage" }));
    expect(props.onQuickFilter).toHaveBeenCalledWith("high");
    rerender({ quickFilter: "all" });
    fireEvent.change(screen.getByPlaceholderText("Filter apps…"), { target: { value: "zzz" } });
    expect(screen.getByTestId("us-table").textContent).toContain("No apps found matching your search.");
  });
});
