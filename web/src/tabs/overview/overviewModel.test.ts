import { describe, expect, it } from "vitest";
import type { DownloadTask, QuotaAndPauseStatus, ShieldStatus } from "../../bridge/records";
import {
  downloadCard,
  extensionTip,
  optimizerCard,
  optimizerTip,
  pingVerdict,
  quotaFigures,
  quotaGlance,
  relativeTime,
  shieldCard,
  shieldProfileSegment,
  shieldTip,
  updatesCard,
  type UpdatesCard,
} from "./overviewModel";
import { quotaStatus } from "../../testing/quotaStatus";

const status = (elapsed: number | null, remaining: number | null) =>
  ({ days_elapsed: elapsed, days_remaining: remaining }) as unknown as QuotaAndPauseStatus;

describe("quota figures", () => {
  it.each([
    // used, total, elapsed, left → used %, day %, cycle days, over pace
    { used: 40, total: 150, elapsed: 10, left: 20, usedPct: 27, dayPct: 33, cycle: 30, over: false },
    { used: 60, total: 150, elapsed: 10, left: 20, usedPct: 40, dayPct: 33, cycle: 30, over: true },
    // exactly five points ahead of the calendar is still on pace
    { used: 38, total: 100, elapsed: 10, left: 20, usedPct: 38, dayPct: 33, cycle: 30, over: false },
    { used: 200, total: 150, elapsed: 29, left: 1, usedPct: 100, dayPct: 97, cycle: 30, over: false },
    { used: 5, total: 0, elapsed: 3, left: 27, usedPct: 0, dayPct: 10, cycle: 30, over: false },
    // a cycle that started today counts as its first day
    { used: 1, total: 100, elapsed: 0, left: 29, usedPct: 1, dayPct: 3, cycle: 30, over: false },
  ])("$used of $total GB on day $elapsed (+$left) → $usedPct% / $dayPct%", (c) => {
    const f = quotaFigures(c.used, c.total, status(c.elapsed, c.left));
    expect([f.usedPct, f.dayPct, f.cycleDays, f.overPace]).toEqual([c.usedPct, c.dayPct, c.cycle, c.over]);
  });

  it("takes a missing status as day 1 with no days left", () => {
    expect(quotaFigures(1, 10, null)).toMatchObject({ daysElapsed: 1, daysLeft: 0, cycleDays: 1, dayPct: 100 });
  });
});

describe("relative time", () => {
  const now = Date.UTC(2026, 2, 7, 12, 0, 0);
  const secs = now / 1000;
  it.each([
    [secs - 5, "5s ago"],
    [secs - 90, "1m ago"],
    [(secs - 90) * 1000, "1m ago"],
    [String(secs - 3 * 3600), "3h ago"],
    [new Date(now - 2 * 86_400_000), "2d ago"],
    [new Date(now - 2 * 86_400_000).toISOString(), "2d ago"],
    // a time a little ahead of this clock is "now", not negative
    [secs + 30, "0s ago"],
    [0, "—"],
    [86_400, "—"],
    [null, "—"],
    ["yesterday-ish", "—"],
  ])("%s → %s", (value, text) => {
    expect(relativeTime(value as never, now)).toBe(text);
  });
});

describe("status column labels", () => {
  it.each([
    ["eg-we", "we"],
    ["tr-turk-telekom", "turk"],
    ["universal", "Bypass"],
    ["eg-", "Bypass"],
    [null, "Bypass"],
    // The add-on names its profiles.
    ["eg-w\u202Ee-x", "w‹U+202E›e"],
  ])("shield profile %j shows %s", (profile, segment) => {
    expect(shieldProfileSegment(profile)).toBe(segment);
  });

  it.each([
    [0, "—"],
    [59, "Optimal"],
    [60, "Fair"],
    [250, "Fair"],
  ])("ping %i ms → %s", (ping, verdict) => {
    expect(pingVerdict(ping)).toBe(verdict);
  });

  it.each([
    ["data_saver", "data saver", "Profile: DATA SAVER", "Optimized to stop stealth background downloads and save data"],
    ["gaming", "gaming", "Profile: GAMING", "Optimized to keep gaming ping steady and stop lag spikes"],
    [
      "low_lag_max",
      "low lag_max",
      "Profile: LOW LAG_MAX",
      "One-click profiles to reduce game lag, buffer video faster & save data",
    ],
    [
      null,
      "STANDARD",
      "Standard Windows Settings",
      "One-click profiles to reduce game lag, buffer video faster & save data",
    ],
  ])("optimizer preset %s", (preset, tag, title, text) => {
    expect(optimizerCard(preset)).toMatchObject({ tag, title, text });
  });
});

describe("feature cards and tile texts", () => {
  it.each([
    ["running", "ACTIVE", "ok", "Discord & Roblox Unblocked", "Zero lag"],
    ["installed", "STANDBY", "warn", "Shield ready · 1-click turn on", "Fast & Private"],
    ["off", "OFF", "off", "Shield addon not installed", "Fast & Private"],
  ] as const)("shield %s", (state, tag, tone, title, foot) => {
    expect(shieldCard(state)).toMatchObject({ tag, tone, title, foot });
  });

  it("shows a running download's name as stored and its progress, and anything else as ready", () => {
    const task = {
      status: "downloading",
      filename: "invoice\u202Efdp.exe",
      percent: 42.4,
      downloaded_bytes: 1024,
      total_bytes: 4096,
    };
    expect(downloadCard(task as DownloadTask, 0)).toEqual({
      tag: "DOWNLOADING",
      tone: "ok",
      title: "invoice‹U+202E›fdp.exe",
      text: "42% · 1 KB of 4 KB",
      foot: "Auto-accelerate",
    });
    expect(downloadCard({ ...task, status: "paused" } as DownloadTask, 3)).toMatchObject({
      tag: "READY",
      title: "Fast Multi-Stream Download Boost",
      foot: "3 completed",
    });
  });

  it.each([
    // unlimited, setup, left GB, used %, over pace → value, note, tone
    [true, true, 0, 0, false, "UNLIMITED", "Unmetered", "ok"],
    [false, true, 0, 0, false, "Setup", "Required", "warn"],
    [false, false, 37.6, 25, false, "75%", "38 GB left", "ok"],
    [false, false, 0, 100, true, "0%", "0 GB left", "warn"],
    // the usage cannot be read: the plan's size, no figure
    [false, false, 0, 0, false, "—", "of 140 GB", "off", 140],
    [false, true, 0, 0, false, "Setup", "Required", "warn", 140],
  ])("quota tile %#", (unlimited, setup, left, usedPct, overPace, value, note, tone, unreadGb?: number) => {
    const figures = { usedPct, overPace } as ReturnType<typeof quotaFigures>;
    expect(quotaGlance(unlimited, setup, left, figures, unreadGb ?? null)).toEqual({ value, note, tone });
  });

  it("writes the tooltips one fact a line", () => {
    const shield = { installed: true, running: true, active_profile: "eg-we", uptime_seconds: 150 } as ShieldStatus;
    expect(shieldTip(shield)).toBe("DPI Shield: ACTIVE\nProfile: eg-we\nUptime: 2 min");
    expect(shieldTip(null)).toBe("DPI Shield: NOT INSTALLED");
    expect(shieldTip({ ...shield, active_profile_name: "Evil\u202EeliforP" })).toBe(
      "DPI Shield: ACTIVE\nProfile: Evil‹U+202E›eliforP\nUptime: 2 min",
    );
    expect(optimizerTip({ active_preset: "gaming", link_speed_mbps: null })).toBe(
      "Optimizer: GAMING\nAdapter: Active\nSpeed: — Mbps",
    );
    expect(optimizerTip({ active_preset: "gaming", adapter_name: "eth\u202E0", link_speed_mbps: 100 })).toBe(
      "Optimizer: GAMING\nAdapter: eth‹U+202E›0\nSpeed: 100 Mbps",
    );
    expect(extensionTip(false, true, 52140).split("\n")[1]).toBe("Status: Listening (Port 52140)");
    expect(extensionTip(true, true, 52140).split("\n")[1]).toBe("Status: Connected (Live Handoff Active)");
  });
});

describe("the update card", () => {
  // The service's status as it reads in each stage (a capped plan by default).
  const PAUSE = { pause_active: true, pause_end_time: "2026-01-31T12:00:00Z" };
  const rows: [string, Partial<QuotaAndPauseStatus> | null, { unlimited?: boolean; setup?: boolean }, UpdatesCard][] = [
    [
      "mid-cycle, the pause in place",
      { ...PAUSE, windows_update_stage: "mid_cycle_paused" },
      {},
      { stage: "paused", title: "overview.pausedUntil", desc: "overview.pausesBigUpdates", date: "Jan 31, 2026" },
    ],
    [
      "low quota at the end, the pause to the reset with an offset",
      { ...PAUSE, pause_end_time: "2026-02-14t12:00:00.5+02:00", windows_update_stage: "end_cycle_low_quota_paused" },
      {},
      { stage: "paused", title: "overview.pausedUntil", desc: "overview.pausesBigUpdates", date: "Feb 14, 2026" },
    ],
    [
      "mid-cycle, no pause written yet",
      { windows_update_stage: "mid_cycle_paused" },
      {},
      { stage: "not_held", title: "overview.updatesNotHeld", desc: "overview.updatesNotHeldDesc" },
    ],
    [
      "no plan",
      { monthly_quota_bytes: 0, windows_update_stage: "no_quota" },
      { setup: true },
      { stage: "no_plan", title: "overview.updatesNotSetUp", desc: "overview.updatesNotSetUpDesc" },
    ],
    [
      "delayer off",
      { windows_update_delay_enabled: false, windows_update_stage: "disabled" },
      {},
      { stage: "delayer_off", title: "overview.updatesDelayerOff", desc: "overview.updatesDelayerOffDesc" },
    ],
    [
      "surplus window, unpaused",
      { windows_update_stage: "end_cycle_surplus_unpaused" },
      {},
      { stage: "surplus", title: "overview.updatesSurplus", desc: "overview.updatesSurplusDesc" },
    ],
    [
      "surplus window, the pause not yet lifted",
      { ...PAUSE, windows_update_stage: "end_cycle_surplus_unpaused" },
      {},
      { stage: "unpausing", title: "overview.updatesUnpausing", desc: "overview.updatesSurplusDesc" },
    ],
    [
      "unlimited",
      { windows_update_stage: "unlimited" },
      { unlimited: true },
      { stage: "unmetered", title: "overview.normalUpdates", desc: "overview.normalUpdatesDesc" },
    ],
    ["no status read", null, {}, { stage: "unknown", title: null, desc: "overview.updatesUnknownDesc" }],
  ];

  it.each(rows)("%s", (_case, over, { unlimited = false, setup = false }, card) => {
    expect(updatesCard(over && quotaStatus(over), unlimited, setup)).toEqual(card);
  });
});
