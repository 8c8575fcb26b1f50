import { describe, expect, it } from "vitest";
import type { QuotaAndPauseStatus } from "../../bridge/records";
import { optimizerCard, pingVerdict, quotaFigures, relativeTime, shieldProfileSegment } from "./overviewModel";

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
  ])("shield profile %s shows %s", (profile, segment) => {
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
