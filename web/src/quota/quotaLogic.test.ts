import { describe, expect, it } from "vitest";
import type { QuotaAndPauseStatus } from "../bridge/records";
import type { IspAccountRow } from "../backend/queries";
import { quotaStatus } from "../testing/quotaStatus";
import { updatesCard } from "../tabs/overview/overviewModel";
import {
  GB,
  bestMatchPackage,
  customPackage,
  delayerStage,
  matchSyncedRow,
  pauseTimelineShown,
  quotaFigures,
  quotaTelemetryRecord,
  readManualPlan,
  syncedAgo,
  topUpCard,
} from "./quotaLogic";

const status = quotaStatus;

const figures = (q: QuotaAndPauseStatus | null, synced: IspAccountRow | null = null, unlimited = false) =>
  quotaFigures({ status: q, unlimited, synced, storedSetupCompleted: null });

describe("synced row matching", () => {
  it.each([
    { rowIsp: "WE (Telecom Egypt)", detected: "WE", match: true },
    { rowIsp: "we", detected: "WE (Telecom Egypt)", match: true },
    { rowIsp: "", detected: "Orange Egypt", match: true },
    { rowIsp: null, detected: "Orange Egypt", match: true },
    { rowIsp: "Vodafone", detected: "Orange Egypt", match: false },
    { rowIsp: "WE", detected: "", match: false },
  ])("row $rowIsp, detected $detected → $match", ({ rowIsp, detected, match }) => {
    const row = { isp: rowIsp };
    expect(matchSyncedRow(row, detected)).toBe(match ? row : null);
  });
});

describe("quota figures", () => {
  it("work the plan out from the program's status", () => {
    const f = figures(status());
    expect(f.quotaGb).toBe(140);
    expect(f.usedGb).toBe(40);
    expect(f.remainingGb).toBe(100);
    expect(f.totalGb).toBe(140);
    expect(f.usedPct).toBeCloseTo(28.571, 2);
    expect(f.cycleLength).toBe(30);
    expect(f.cycleProgressPct).toBe(33);
    expect(f.dailyPace).toBe(4);
    // No projection from the program: used plus the pace over the days left.
    expect(f.projectedGb).toBe(120);
    expect(f.needToRenewal).toBe(80);
    expect(f.deficitGb).toBe(0);
    expect(f.planConfigured).toBe(true);
    expect(f.setupRequired).toBe(false);
  });

  it("take the program's projection when it has one", () => {
    expect(figures(status({ projected_bytes: 150 * GB })).projectedGb).toBe(150);
    expect(figures(status({ used_bytes: 0 })).projectedGb).toBe(0);
  });

  it("count a first day as one day", () => {
    for (const days_elapsed of [0, null, 0.4]) {
      const f = figures(status({ days_elapsed, used_bytes: 3 * GB }));
      expect(f.daysElapsed).toBe(1);
      expect(f.dailyPace).toBe(3);
    }
  });

  it("take used from the synced row and quota from the status when the row has no cap", () => {
    const f = figures(status(), { isp: "WE", has_quota_cap: false, quota_gb: 999, used_gb: 60, remaining_gb: 5 });
    expect(f.syncedUncapped).toBe(true);
    expect(f.quotaGb).toBe(140);
    expect(f.usedGb).toBe(60);
    expect(f.remainingGb).toBe(80);
  });

  it("take the capped synced row's quota and remaining figures", () => {
    const f = figures(status(), { isp: "WE", has_quota_cap: true, quota_gb: 250, used_gb: 100, remaining_gb: 150 });
    expect([f.quotaGb, f.usedGb, f.remainingGb, f.totalGb]).toEqual([250, 100, 150, 250]);
  });

  it("need a set-up without a plan, unless unlimited or synced", () => {
    const none = status({ monthly_quota_bytes: 0, config: { ...status().config, quota_setup_completed: false } });
    expect(figures(none).setupRequired).toBe(true);
    expect(figures(none, null, true).setupRequired).toBe(false);
    expect(figures(none, { isp: "WE" }).setupRequired).toBe(false);
    expect(
      quotaFigures({ status: none, unlimited: false, synced: null, storedSetupCompleted: "true" }).setupRequired,
    ).toBe(true);
  });

  it("show zeros without a status", () => {
    const f = figures(null);
    expect([f.usedGb, f.daysLeft, f.totalGb, f.usedPct]).toEqual([0, 0, 0, 0]);
  });

  it.each([
    { daysLeft: 3, remaining: 3.0, stage: "", open: true },
    { daysLeft: 3, remaining: 2.9, stage: "", open: false },
    { daysLeft: 4, remaining: 50, stage: "", open: false },
    { daysLeft: 0.5, remaining: 10, stage: "", open: true },
    // 3.04 days shows as 3.0: the program's stage, on the exact days, still holds.
    { daysLeft: 3, remaining: 10, stage: "mid_cycle_paused", open: false },
    { daysLeft: 3, remaining: 10, stage: "end_cycle_surplus_unpaused", open: true },
    { daysLeft: 2, remaining: 10, stage: "end_cycle_low_quota_paused", open: false },
    // Stages that are not the cycle's leave the days and gigabytes to decide.
    { daysLeft: 2, remaining: 10, stage: "disabled", open: true },
  ])(
    "burn window with $daysLeft days, $remaining GB left, stage '$stage' → $open",
    ({ daysLeft, remaining, stage, open }) => {
      const q = status({
        days_remaining: daysLeft,
        monthly_quota_bytes: 100 * GB,
        used_bytes: (100 - remaining) * GB,
        windows_update_stage: stage,
      });
      expect(figures(q).burnWindow).toBe(open);
      expect(figures(q, null, true).burnWindow).toBe(false);
    },
  );

  it.each([
    // A cycle's first hours: the first day counts as one, the length stays the program's.
    { elapsed: 0.1, left: 30.9, total: 31, length: 31 },
    { elapsed: 10, left: 20, total: null, length: 30 },
  ])("cycle of $total days with $elapsed elapsed is $length long", ({ elapsed, left, total, length }) => {
    const f = figures(status({ days_elapsed: elapsed, days_remaining: left, total_cycle_days: total }));
    expect(f.cycleLength).toBe(length);
  });
});

describe("top-up calculator", () => {
  it.each([
    { deficit: 30, best: 50 },
    { deficit: 20, best: 20 },
    { deficit: 10, best: 20 },
    { deficit: 0, best: 100 },
    { deficit: 200, best: 200 },
    { deficit: 250, best: null },
  ])("deficit $deficit GB marks $best", ({ deficit, best }) => {
    expect(bestMatchPackage(deficit)).toBe(best);
  });

  // 60 GB used in 10 days, 20 days to go: 120 GB needed.
  const noPlan = { monthly_quota_bytes: 0, config: { ...status().config, quota_setup_completed: false, quota_gb: 0 } };
  it.each([
    {
      name: "a plan running short",
      over: { monthly_quota_bytes: 100 * GB },
      verdict: "deficit",
      deficit: 80,
      best: 100,
    },
    { name: "a plan that lasts", over: { monthly_quota_bytes: 400 * GB }, verdict: "enough", deficit: 0, best: 100 },
    { name: "no plan set", over: noPlan, verdict: "no_plan", deficit: 0, best: null },
    {
      name: "a set-up finished without a quota",
      over: { monthly_quota_bytes: 0 },
      verdict: "no_plan",
      deficit: 0,
      best: null,
    },
    {
      name: "an unlimited plan",
      unlimited: true,
      over: { monthly_quota_bytes: 0 },
      verdict: "uncapped",
      deficit: 0,
      best: null,
    },
    {
      name: "unread usage",
      unread: true,
      over: { monthly_quota_bytes: 100 * GB },
      verdict: "unknown",
      deficit: 0,
      best: null,
    },
    {
      name: "a provider's row without a cap",
      synced: { isp: "WE", has_quota_cap: false, used_gb: 60 },
      over: { monthly_quota_bytes: 0 },
      verdict: "uncapped",
      deficit: 0,
      best: null,
    },
    {
      name: "a provider's row with 10 GB left",
      synced: { isp: "WE", has_quota_cap: true, used_gb: 60, remaining_gb: 10 },
      over: { monthly_quota_bytes: 0 },
      verdict: "deficit",
      deficit: 110,
      best: 200,
    },
  ])("with $name: $verdict, deficit $deficit GB", (c) => {
    const f = quotaFigures({
      status: status({ used_bytes: 60 * GB, days_elapsed: 10, days_remaining: 20, ...c.over }),
      unlimited: c.unlimited ?? false,
      synced: c.synced ?? null,
      storedSetupCompleted: null,
      unread: c.unread ?? false,
    });
    const card = topUpCard(f, c.unlimited ?? false);
    expect(card.verdict).toBe(c.verdict);
    expect(card.deficitGb).toBe(c.deficit);
    // No quota, no verdict: nothing marked as the package that covers it.
    expect(card.best).toBe(c.best);
    expect(card.hint).toBe(
      {
        deficit: "quota.topUpDeficitHint",
        enough: "quota.topUpNormalHint",
        no_plan: "quota.topUpNoPlanHint",
        uncapped: "quota.topUpUncappedHint",
        unknown: null,
      }[c.verdict],
    );
  });

  it("works a custom package out, or dashes what it cannot", () => {
    expect(customPackage("75", "120", 2.5)).toEqual({ total: "136.8 EGP", rate: "1.82 EGP/GB", coverage: "30.0 days" });
    expect(customPackage("", "120", 2.5)).toEqual({ total: "136.8 EGP", rate: "—", coverage: "—" });
    expect(customPackage("75", "0", 0)).toEqual({ total: "—", rate: "—", coverage: "—" });
  });
});

describe("delayer stage", () => {
  // A stage that holds updates, and the pause's timeline with it, is shown
  // only while the pause is in place; one that lets them run only once it
  // is gone.
  it.each([
    { stage: "mid_cycle_paused", pause: true, shown: "holding_updates", timeline: true },
    { stage: "mid_cycle_paused", pause: false, shown: "not_held", timeline: false },
    { stage: "end_cycle_low_quota_paused", pause: true, shown: "low_quota_held", timeline: true },
    { stage: "end_cycle_low_quota_paused", pause: false, shown: "not_held", timeline: false },
    { stage: "end_cycle_surplus_unpaused", pause: false, shown: "unpaused_surplus", timeline: false },
    { stage: "end_cycle_surplus_unpaused", pause: true, shown: "unpausing", timeline: false },
    { stage: "disabled", pause: false, shown: "delayer_disabled", timeline: false },
    { stage: "disabled", pause: true, shown: "lifting", timeline: false },
    { stage: "unlimited", pause: false, shown: "unmetered", timeline: false },
    { stage: "unlimited", pause: true, shown: "lifting", timeline: false },
    { stage: "low_quota_held", pause: true, shown: "low_quota_held", timeline: true },
    { stage: "low_quota_held", pause: false, shown: "not_held", timeline: false },
    { stage: "no_quota", pause: false, shown: "no_plan", timeline: false },
    { stage: "no_quota", pause: true, shown: "fallback", timeline: true },
    { stage: "something_new", pause: false, shown: "not_held", timeline: false },
  ])("status stage $stage, pause $pause shows $shown, the pause's timeline $timeline", (c) => {
    const shown = delayerStage(false, true, status({ windows_update_stage: c.stage, pause_active: c.pause }), 20, 100);
    expect(shown).toBe(c.shown);
    expect(pauseTimelineShown(shown)).toBe(c.timeline);
  });

  it("puts the plan and the switch before the status, and the pause before both", () => {
    const q = status({ windows_update_stage: "mid_cycle_paused", pause_active: false });
    expect(delayerStage(true, true, q, 20, 100)).toBe("unmetered");
    expect(delayerStage(false, false, q, 20, 100)).toBe("delayer_disabled");
    // Switched off, or no cap any more: the pause stays until the service lifts it.
    const paused = { ...q, pause_active: true };
    expect(delayerStage(true, true, paused, 20, 100)).toBe("lifting");
    expect(delayerStage(false, false, paused, 20, 100)).toBe("lifting");
    // Unread usage shows no stage, and no pause's days over the cycle.
    expect(delayerStage(false, true, paused, 20, 100, false)).toBe("unknown");
    expect(pauseTimelineShown(delayerStage(false, true, paused, 20, 100, false))).toBe(false);
  });

  it("claims a hold exactly when the overview does", () => {
    const claimsHold = ["holding_updates", "low_quota_held", "fallback", "unpausing", "lifting"];
    const stages = ["mid_cycle_paused", "end_cycle_low_quota_paused", "end_cycle_surplus_unpaused", "disabled"];
    for (const stage of [...stages, "unlimited", "no_quota", "something_new", ""])
      for (const pause of [true, false])
        for (const unlimited of [true, false])
          for (const on of [true, false]) {
            const q = status({
              windows_update_stage: stage,
              pause_active: pause,
              pause_end_time: pause ? "2026-01-31T12:00:00Z" : null,
              windows_update_delay_enabled: on,
            });
            const overview = updatesCard(q, unlimited, false).stage;
            const shown = delayerStage(unlimited, on, q, 2, 10);
            const where = `${stage} pause ${pause} unlimited ${unlimited} on ${on}: ${overview} / ${shown}`;
            expect(["paused", "unpausing"].includes(overview), where).toBe(pause);
            expect(claimsHold.includes(shown), where).toBe(pause);
            if (overview === "unpausing" && on && !unlimited) expect(shown, where).toBe("unpausing");
          }
  });

  it.each([
    { daysLeft: 3, remaining: 3, pause: false, quota: 140, shown: "unpaused_surplus" },
    { daysLeft: 3, remaining: 3, pause: true, quota: 140, shown: "unpausing" },
    { daysLeft: 2, remaining: 1, pause: true, quota: 140, shown: "low_quota_held" },
    { daysLeft: 2, remaining: 1, pause: false, quota: 140, shown: "not_held" },
    { daysLeft: 10, remaining: 1, pause: true, quota: 140, shown: "holding_updates" },
    { daysLeft: 10, remaining: 1, pause: false, quota: 140, shown: "not_held" },
    { daysLeft: 10, remaining: 0, pause: false, quota: 0, shown: "no_plan" },
  ])("without a status stage: $daysLeft days, $remaining GB, pause $pause, $quota GB → $shown", (c) => {
    const q = status({ windows_update_stage: "", pause_active: c.pause, monthly_quota_bytes: c.quota * GB });
    expect(delayerStage(false, true, q, c.daysLeft, c.remaining)).toBe(c.shown);
  });
});

describe("synced time", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  it.each([
    { value: now / 1000 - 30, text: "just now" },
    { value: now - 5 * 60_000, text: "5m ago" },
    { value: "2026-03-10T09:30:00Z", text: "2h ago" },
    { value: now - 86_400_000, text: "yesterday" },
    { value: now - 3.5 * 86_400_000, text: "3 days ago" },
    { value: 86_400, text: "" }, // seconds: one day after the epoch
    { value: "not a date", text: "" },
    { value: null, text: "" },
  ])("$value → '$text'", ({ value, text }) => {
    expect(syncedAgo(value, now)).toBe(text);
  });
});

describe("manual plan", () => {
  it.each([
    { quota: "", day: "1", used: "", error: "Please enter a valid quota limit in GB (e.g. 140, 250)." },
    { quota: "0", day: "40", used: "", error: "Please enter a valid quota limit in GB (e.g. 140, 250)." },
    { quota: "140", day: "0", used: "", error: "Reset day must be a day of the month between 1 and 31." },
    { quota: "140", day: "32", used: "-1", error: "Reset day must be a day of the month between 1 and 31." },
    { quota: "140", day: "15", used: "-1", error: "Current quota used so far must be a positive number or 0." },
    {
      quota: "140",
      day: "15",
      used: "140.5",
      error: "Starting used quota cannot exceed your total monthly quota limit.",
    },
  ])("quota '$quota', day '$day', used '$used' is refused", ({ quota, day, used, error }) => {
    expect(readManualPlan(false, quota, day, used)).toEqual({ error });
  });

  it("accepts use equal to the quota, a blank use as none, and unmetered without fields", () => {
    expect(readManualPlan(false, "140", "15", "140")).toEqual({
      plan: { isUnlimited: false, quotaGb: 140, resetDay: 15, startingUsedGb: 140 },
    });
    expect(readManualPlan(false, "250", "1", " ")).toEqual({
      plan: { isUnlimited: false, quotaGb: 250, resetDay: 1, startingUsedGb: null },
    });
    expect(readManualPlan(true, "", "", "")).toEqual({
      plan: { isUnlimited: true, quotaGb: null, resetDay: null, startingUsedGb: 0 },
    });
  });
});

describe("quota telemetry", () => {
  it("fills the record, clamping the cycle day", () => {
    const f = figures(status({ days_elapsed: 40.4, days_remaining: 0 }));
    const record = quotaTelemetryRecord({ figures: f, unlimited: false, portalIsp: "WE", medium: null, country: "EG" });
    expect(record).toMatchObject({
      isp: "WE",
      country: "EG",
      quota_cap_gb: 140,
      cycle_day: 31,
      connection_medium: null,
    });
  });

  it("sends the detected country, and nothing for an unlimited or empty plan", () => {
    const f = figures(status());
    expect(
      quotaTelemetryRecord({ figures: f, unlimited: false, portalIsp: "Turk Telekom", medium: "wifi", country: "TR" }),
    ).toMatchObject({ country: "TR", connection_medium: "wifi", is_on_track_to_exhaust: false });
    expect(
      quotaTelemetryRecord({ figures: f, unlimited: true, portalIsp: "WE", medium: null, country: null }),
    ).toBeNull();
    expect(
      quotaTelemetryRecord({
        figures: figures(status({ monthly_quota_bytes: 0, used_bytes: 0 })),
        unlimited: false,
        portalIsp: "WE",
        medium: null,
        country: null,
      }),
    ).toBeNull();
  });
});
