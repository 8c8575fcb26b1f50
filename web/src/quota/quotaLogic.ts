// The monthly plan: the quota tab's figures, stage and calculator, worked
// out from the program's quota status and the synced account row on every
// render, and the plan the set-up dialog saves.
import type { Config, QuotaAndPauseStatus } from "../bridge/records";
import type { QuotaPlan } from "../bridge/settings";
import type { IspAccountRow } from "../backend/queries";
import { rawText, type Foreign } from "../text/bidi";

export const GB = 1024 * 1024 * 1024;
export const QUOTA_TIERS = [140, 200, 250, 400, 1000] as const;
export const VAT = 1.14;
export const FALLBACK_PORTAL_ISP = "WE (Telecom Egypt)";

export interface TopUpPackage {
  gb: number;
  price: number;
  priceVat: number;
}

export const TOP_UP_PACKAGES: readonly TopUpPackage[] = [
  { gb: 20, price: 40, priceVat: 45.6 },
  { gb: 50, price: 85, priceVat: 96.9 },
  { gb: 100, price: 145, priceVat: 165.3 },
  { gb: 200, price: 275, priceVat: 313.5 },
];

const num = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// The synced row, when it belongs to the detected ISP (either name holding
// the other; a row without a name holds for any ISP).
export function matchSyncedRow(
  row: IspAccountRow | null,
  detectedIsp: Foreign | null | undefined,
): IspAccountRow | null {
  if (!row || !detectedIsp) return null;
  const rowIsp = (rawText(row.isp) ?? "").toLowerCase();
  const detected = rawText(detectedIsp).toLowerCase();
  return rowIsp.includes(detected) || detected.includes(rowIsp) ? row : null;
}

export interface QuotaInputs {
  status: QuotaAndPauseStatus | null;
  unlimited: boolean;
  synced: IspAccountRow | null; // already matched
  storedSetupCompleted: string | null;
  // The saved plan the shell holds; without one, the status's own record
  // and figures.
  plan?: Config | null;
  // The usage cannot be read and no status was read before.
  unread?: boolean;
}

export interface QuotaFigures {
  // False while the usage cannot be read: every figure below but the quota
  // is then unknown, and shows as a dash.
  known: boolean;
  planConfigured: boolean;
  setupRequired: boolean;
  syncedUncapped: boolean;
  quotaGb: number;
  usedGb: number;
  remainingGb: number;
  totalGb: number;
  usedPct: number;
  daysElapsed: number;
  daysLeft: number;
  cycleLength: number;
  cycleProgressPct: number;
  dailyPace: number;
  projectedGb: number;
  projectedPct: number;
  burnWindow: boolean;
  needToRenewal: number;
  deficitGb: number;
}

// The days left in the cycle, as the quota tab shows them: the program's own
// count up to the next reset; none before it has answered.
export function daysLeftInCycle(status: QuotaAndPauseStatus | null): number {
  return status?.days_remaining ?? 0;
}

// The cycle's length in days: the program's own, else the days elapsed and
// left added (the first day, counted as one, would make a 31-day cycle 32).
export function cycleLengthDays(status: QuotaAndPauseStatus | null, daysElapsed: number, daysLeft: number): number {
  const total = status?.total_cycle_days;
  return num(total) && total > 0 ? total : daysElapsed + daysLeft;
}

// The stages the program works out on the cycle's exact days and bytes left,
// as the unpause command and the service decide.
const CYCLE_STAGES = ["mid_cycle_paused", "end_cycle_low_quota_paused", "end_cycle_surplus_unpaused"];
function cycleStage(status: QuotaAndPauseStatus | null): string | null {
  const stage = status?.windows_update_stage;
  return stage && CYCLE_STAGES.includes(stage) ? stage : null;
}

export function quotaFigures({
  status: q,
  unlimited,
  synced: s,
  storedSetupCompleted,
  plan: held,
  unread = false,
}: QuotaInputs): QuotaFigures {
  const plan = held ?? q?.config ?? null;
  const syncedUncapped = s?.has_quota_cap === false;
  const setupCompleted = plan?.quota_setup_completed === true || storedSetupCompleted === "true";
  const quotaBytes = held ? held.quota_bytes : q?.monthly_quota_bytes;
  const planConfigured = setupCompleted && ((!!s && num(s.quota_gb)) || (quotaBytes ?? 0) > 0);
  const setupRequired = !unlimited && !planConfigured && !s;

  const quotaGb = s && num(s.quota_gb) && !syncedUncapped ? s.quota_gb : num(quotaBytes) ? quotaBytes / GB : 0;
  const usedGb = s && num(s.used_gb) ? s.used_gb : q ? (q.used_bytes ?? 0) / GB : 0;
  const remainingGb = s && !syncedUncapped && num(s.remaining_gb) ? s.remaining_gb : Math.max(0, quotaGb - usedGb);
  const totalGb = Math.max(quotaGb, remainingGb + usedGb);
  const usedPct = totalGb > 0 ? (usedGb / totalGb) * 100 : (q?.current_used_percentage ?? 0);

  const daysElapsed = Math.max(q?.days_elapsed || 1, 1);
  const daysLeft = daysLeftInCycle(q);
  const cycleLength = cycleLengthDays(q, daysElapsed, daysLeft);
  const cycleProgressPct = cycleLength > 0 ? Math.min(100, Math.round((daysElapsed / cycleLength) * 100)) : 0;
  const dailyPace = usedGb / daysElapsed;
  const projectedBytes = q?.projected_bytes ?? 0;
  const projectedGb = projectedBytes > 0 ? projectedBytes / GB : dailyPace > 0 ? usedGb + dailyPace * daysLeft : 0;
  const projectedPct = totalGb > 0 ? (projectedGb / totalGb) * 100 : (q?.projected_percentage ?? 0);

  // Days left are shown to a tenth, so 3.0 may still be mid-cycle: the
  // program's stage decides where it has one.
  const stage = cycleStage(q);
  const burnWindow =
    !unread &&
    !unlimited &&
    !setupRequired &&
    (stage ? stage === "end_cycle_surplus_unpaused" : daysLeft <= 3 && remainingGb >= 3);
  const needToRenewal = dailyPace > 0 ? dailyPace * daysLeft : 0;
  const deficitGb = Math.max(0, needToRenewal - remainingGb);

  return {
    known: !unread,
    planConfigured,
    setupRequired,
    syncedUncapped,
    quotaGb,
    usedGb,
    remainingGb,
    totalGb,
    usedPct,
    daysElapsed,
    daysLeft,
    cycleLength,
    cycleProgressPct,
    dailyPace,
    projectedGb,
    projectedPct,
    burnWindow,
    needToRenewal,
    deficitGb,
  };
}

// What the top-up calculator claims: a deficit, quota enough until renewal,
// or neither, where there is no quota to run short of (no plan set, a plan
// without a cap) or the usage cannot be read.
export type TopUpVerdict = "deficit" | "enough" | "no_plan" | "uncapped" | "unknown";

export interface TopUpCard {
  verdict: TopUpVerdict;
  // Above 0 only with a deficit.
  deficitGb: number;
  // The package marked "Best Match", or none.
  best: number | null;
  // The hint's message key, or none.
  hint: string | null;
}

export function topUpCard(f: QuotaFigures, unlimited: boolean): TopUpCard {
  const none = (verdict: TopUpVerdict, hint: string | null): TopUpCard => ({ verdict, deficitGb: 0, best: null, hint });
  // A quota to run short of: the plan's, or what the provider's row has left.
  const capped = f.quotaGb > 0 || f.remainingGb > 0;
  if (unlimited || (f.syncedUncapped && !capped)) return none("uncapped", "quota.topUpUncappedHint");
  if (f.setupRequired || !capped) return none("no_plan", "quota.topUpNoPlanHint");
  if (!f.known) return none("unknown", null);
  if (f.deficitGb > 0)
    return {
      verdict: "deficit",
      deficitGb: f.deficitGb,
      best: bestMatchPackage(f.deficitGb),
      hint: "quota.topUpDeficitHint",
    };
  return { verdict: "enough", deficitGb: 0, best: bestMatchPackage(0), hint: "quota.topUpNormalHint" };
}

// The package the calculator marks: with a deficit the first one that covers
// it (none above the largest), without one the 100 GB package.
export function bestMatchPackage(deficitGb: number): number | null {
  if (!(deficitGb > 0)) return 100;
  for (let i = 0; i < TOP_UP_PACKAGES.length; i++) {
    const prev = i > 0 ? TOP_UP_PACKAGES[i - 1].gb : 0;
    if (TOP_UP_PACKAGES[i].gb >= deficitGb && prev < deficitGb) return TOP_UP_PACKAGES[i].gb;
  }
  return null;
}

export interface CustomPackage {
  total: string;
  rate: string;
  coverage: string;
}

// The custom package figures; "—" for each one its inputs do not allow.
export function customPackage(sizeText: string, priceText: string, dailyPace: number): CustomPackage {
  const size = parseFloat(sizeText);
  const price = parseFloat(priceText);
  const sizeOk = size > 0;
  const priceOk = price > 0;
  const total = priceOk ? Math.round(price * VAT * 10) / 10 : null;
  return {
    total: total !== null ? `${total.toFixed(1)} EGP` : "—",
    rate: total !== null && sizeOk ? `${(total / size).toFixed(2)} EGP/GB` : "—",
    coverage: sizeOk && dailyPace > 0 ? `${(size / dailyPace).toFixed(1)} days` : "—",
  };
}

export type DelayerStage = "unmetered" | "delayer_disabled" | "unpaused_surplus" | "low_quota_held" | "holding_updates";
export const DELAYER_STAGES: readonly DelayerStage[] = [
  "unmetered",
  "delayer_disabled",
  "unpaused_surplus",
  "low_quota_held",
  "holding_updates",
];

const FROM_STATUS: Record<string, DelayerStage> = {
  mid_cycle_paused: "holding_updates",
  end_cycle_low_quota_paused: "low_quota_held",
  end_cycle_surplus_unpaused: "unpaused_surplus",
  disabled: "delayer_disabled",
  unlimited: "unmetered",
};

// "no_plan" and "not_held" stand where a holding stage would claim a pause
// that is not in place: no quota is set, or no pause is (the service not
// running, or not yet at its next check). "unpausing" and "lifting" stand
// where a stage would claim updates run while the pause is still in place:
// the last days with data to spare, or no hold wanted any more (delayer off,
// no cap), until the service's next check lifts it.
export type ShownStage = DelayerStage | "no_plan" | "not_held" | "unpausing" | "lifting" | "fallback" | "unknown";

const HOLDING: readonly ShownStage[] = ["holding_updates", "low_quota_held", "fallback"];

const MONTH_DAY_YEAR = new Intl.DateTimeFormat("en-US", { month: "short", day: "2-digit", year: "numeric" });

// "Jan 31, 2026", on this computer's calendar, from the pause's RFC 3339 end
// ("2026-01-30T22:00:00Z", "2026-01-31t00:00:00.5+02:00"); none when it
// cannot be read.
export function pauseEndDate(text: string | null | undefined): string | null {
  const m = /^(\d{4}-\d{2}-\d{2})[Tt ](\d{2}:\d{2}):(\d{2})(?:\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/.exec(text ?? "");
  if (!m) return null;
  // A leap second ends in the same minute.
  const seconds = m[3] === "60" ? "59" : m[3];
  const at = Date.parse(`${m[1]}T${m[2]}:${seconds}${m[4].toUpperCase()}`);
  return Number.isNaN(at) ? null : MONTH_DAY_YEAR.format(at);
}

// The pause the service wrote, while it is in place, with its end as the
// update texts show it. The overview and the quota tab claim a hold, or
// updates running, from this alone.
export function pauseInPlace(status: QuotaAndPauseStatus | null): { until: string } | null {
  if (!status?.pause_active) return null;
  return { until: pauseEndDate(status.pause_end_time) ?? status.pause_end_time ?? "—" };
}

// The card's stage; "fallback" shows the holding row with "Paused";
// "unknown" when the figures it turns on cannot be read. A stage that holds
// updates is shown only while the pause is in place, one that lets them run
// only once it is gone.
export function delayerStage(
  unlimited: boolean,
  delayerOn: boolean,
  status: QuotaAndPauseStatus | null,
  daysLeft: number,
  remainingGb: number,
  known = true,
): ShownStage {
  const shown = stageOfCycle(unlimited, delayerOn, status, daysLeft, remainingGb, known);
  const paused = pauseInPlace(status) !== null;
  if (!HOLDING.includes(shown)) {
    if (!paused || shown === "unknown") return shown;
    return shown === "unpaused_surplus" ? "unpausing" : "lifting";
  }
  if (paused) return shown;
  const stage = status?.windows_update_stage;
  const noPlan = stage === "no_quota" || (!!status && !stage && !(status.monthly_quota_bytes > 0));
  return noPlan ? "no_plan" : "not_held";
}

// The stage as the plan, the switch and the cycle give it.
function stageOfCycle(
  unlimited: boolean,
  delayerOn: boolean,
  status: QuotaAndPauseStatus | null,
  daysLeft: number,
  remainingGb: number,
  known: boolean,
): ShownStage {
  if (unlimited) return "unmetered";
  if (!delayerOn) return "delayer_disabled";
  if (!known) return "unknown";
  const stage = status?.windows_update_stage;
  if (stage) {
    if (FROM_STATUS[stage]) return FROM_STATUS[stage];
    if ((DELAYER_STAGES as readonly string[]).includes(stage)) return stage as DelayerStage;
    return "fallback";
  }
  if (daysLeft <= 3) return remainingGb >= 3 ? "unpaused_surplus" : "low_quota_held";
  return "holding_updates";
}

// The pause's days over the cycle ("Pause Duration (This Cycle)", the day
// bar and the unpause on reset) tell of a hold: shown only while one is in
// place, as the stage says.
export function pauseTimelineShown(stage: ShownStage): boolean {
  return HOLDING.includes(stage);
}

// The feature-update tile: the program's own English words, or for the
// stages the pages add, a key of the message tables.
export const FEATURE_UPDATE_STATUS: Record<ShownStage, { text: string } | { key: string }> = {
  unmetered: { text: "Allowed (Unmetered)" },
  delayer_disabled: { text: "Standard Windows Default" },
  unpaused_surplus: { text: "Unpaused (Absorbing Surplus)" },
  low_quota_held: { text: "Paused (Quota Protection)" },
  holding_updates: { text: "Paused (Mid-Cycle Hold)" },
  no_plan: { key: "quota.featureUpdatesNoPlan" },
  not_held: { key: "quota.featureUpdatesNotPaused" },
  unpausing: { key: "quota.featureUpdatesLifting" },
  lifting: { key: "quota.featureUpdatesLifting" },
  fallback: { text: "Paused" },
  unknown: { text: "—" },
};

// The age of the synced row's check, or "" when it cannot be read.
// Numbers below 1e11 are seconds, larger ones milliseconds.
export function syncedAgo(value: unknown, nowMs: number): string {
  let ms: number;
  if (typeof value === "number") ms = value < 100_000_000_000 ? value * 1000 : value;
  else if (typeof value === "string" && value.trim() !== "") ms = Date.parse(value);
  else return "";
  if (!Number.isFinite(ms) || ms <= 86_400_000) return "";
  const seconds = Math.floor((nowMs - ms) / 1000);
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3600)}h ago`;
  const days = Math.floor(seconds / 86_400);
  return days === 1 ? "yesterday" : `${days} days ago`;
}

// The plan the manual form saves, or the first message that refuses it.
export function readManualPlan(
  unmetered: boolean,
  quotaText: string,
  resetDayText: string,
  usedText: string,
): { plan: QuotaPlan } | { error: string } {
  if (unmetered) return { plan: { isUnlimited: true, quotaGb: null, resetDay: null, startingUsedGb: 0 } };
  const quota = parseFloat(quotaText);
  if (!(quota > 0)) return { error: "Please enter a valid quota limit in GB (e.g. 140, 250)." };
  const day = parseInt(resetDayText, 10);
  if (!(day >= 1 && day <= 31)) return { error: "Reset day must be a day of the month between 1 and 31." };
  let used: number | null = null;
  if (usedText.trim() !== "") {
    used = parseFloat(usedText);
    if (!(used >= 0)) return { error: "Current quota used so far must be a positive number or 0." };
    if (used > quota) return { error: "Starting used quota cannot exceed your total monthly quota limit." };
  }
  return { plan: { isUnlimited: false, quotaGb: quota, resetDay: day, startingUsedGb: used } };
}

// The record the tab submits, or null when it sends none.
export interface TelemetryInputs {
  figures: QuotaFigures;
  unlimited: boolean;
  portalIsp: Foreign | null;
  medium: string | null;
  country: Foreign | null;
}

export function quotaTelemetryRecord({ figures: f, unlimited, portalIsp, medium, country }: TelemetryInputs) {
  if (!(f.totalGb > 0) || unlimited || !portalIsp) return null;
  return {
    isp: portalIsp,
    country: country || "EG",
    quota_cap_gb: Math.round(f.totalGb),
    cycle_day: Math.min(31, Math.max(1, Math.round(f.daysElapsed))),
    cycle_length_days: Math.round(f.cycleLength) || 30,
    pct_used: f.usedPct,
    daily_avg_gb: f.dailyPace,
    days_remaining: Math.round(f.daysLeft),
    is_on_track_to_exhaust: f.projectedPct > 100,
    connection_medium: medium,
  };
}
