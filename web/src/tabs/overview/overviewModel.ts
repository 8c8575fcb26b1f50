// Figures and labels of the overview and the status column, worked out from
// what the frame holds; nothing here asks the program.
import type { DownloadTask, OptimizerAudit, QuotaAndPauseStatus, ShieldStatus } from "../../bridge/records";
import { formatBytes, rawText, revealControls, type Foreign } from "../../format";
import { cycleLengthDays, pauseInPlace } from "../../quota/quotaLogic";

export interface QuotaFigures {
  usedPct: number;
  daysLeft: number;
  daysElapsed: number;
  cycleDays: number;
  dayPct: number;
  overPace: boolean;
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export function quotaFigures(usedGb: number, totalGb: number, status: QuotaAndPauseStatus | null): QuotaFigures {
  const usedPct = totalGb > 0 ? Math.min(100, Math.round((usedGb / totalGb) * 100)) : 0;
  const daysLeft = num(status?.days_remaining) ?? 0;
  const daysElapsed = Math.max(1, num(status?.days_elapsed) ?? 1);
  const cycleDays = cycleLengthDays(status, daysElapsed, daysLeft);
  const dayPct = Math.min(100, Math.round((daysElapsed / cycleDays) * 100));
  return { usedPct, daysLeft, daysElapsed, cycleDays, dayPct, overPace: usedPct > dayPct + 5 };
}

// The program counts cycle days to a tenth; people read whole days.
export function wholeDays(days: number): number {
  return Math.round(days);
}

const EPOCH_DAY_MS = 86_400_000;

function toMillis(value: unknown): number | null {
  if (value === null || value === undefined) return null;
  if (value instanceof Date) return value.getTime();
  if (typeof value === "number") return value < 1e11 ? value * 1000 : value;
  if (typeof value === "string") {
    const n = Number(value);
    if (value.trim() !== "" && Number.isFinite(n) && n > 0) return n < 1e11 ? n * 1000 : n;
    return Date.parse(value);
  }
  return null;
}

// "42s ago", "5m ago", "3h ago", "2d ago"; "—" for nothing, an unreadable
// value or one within a day of the epoch (a zero that slipped through).
export function relativeTime(value: Date | number | string | null | undefined, nowMs: number): string {
  const then = toMillis(value);
  if (then === null || !Number.isFinite(then) || then <= EPOCH_DAY_MS) return "—";
  const s = Math.max(0, Math.floor((nowMs - then) / 1000));
  if (s < 60) return `${s}s ago`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.floor(h / 24)}d ago`;
}

// "eg-we" runs the "we" variant; a profile without a dash is the plain bypass.
// The add-on names its profiles: the segment is shown with its controls as codes.
export function shieldProfileSegment(profile: Foreign | null | undefined): string {
  const p = rawText(profile) ?? "";
  const dash = p.indexOf("-");
  if (dash < 0) return "Bypass";
  const rest = p.slice(dash + 1);
  const next = rest.indexOf("-");
  const segment = next < 0 ? rest : rest.slice(0, next);
  return revealControls(segment) || "Bypass";
}

export function shieldState(shield: ShieldStatus | null): "running" | "installed" | "off" {
  if (shield?.running) return "running";
  if (shield?.installed) return "installed";
  return "off";
}

export interface OptimizerCard {
  tag: string;
  title: string;
  text: string;
  foot: string;
}

export type Tone = "ok" | "warn" | "off" | "info";

export interface FeatureCard extends OptimizerCard {
  tone: Tone;
}

export function shieldCard(state: "running" | "installed" | "off"): FeatureCard {
  const running = state === "running";
  return {
    tag: running ? "ACTIVE" : state === "installed" ? "STANDBY" : "OFF",
    tone: running ? "ok" : state === "installed" ? "warn" : "off",
    title: running
      ? "Discord & Roblox Unblocked"
      : state === "installed"
        ? "Shield ready · 1-click turn on"
        : "Shield addon not installed",
    text: running
      ? "Voice chat and online games are working with normal fast ping"
      : "Unblocks Discord, Roblox & websites without a slow VPN",
    foot: running ? "Zero lag" : "Fast & Private",
  };
}

// The running download, else what the accelerator offers.
export function downloadCard(current: DownloadTask | null | undefined, completed: number): FeatureCard {
  const task = current?.status === "downloading" ? current : null;
  return {
    tag: task ? "DOWNLOADING" : "READY",
    tone: task ? "ok" : "info",
    title: task ? revealControls(task.filename) : "Fast Multi-Stream Download Boost",
    text: task
      ? `${task.percent.toFixed(0)}% · ${formatBytes(task.downloaded_bytes)} of ${formatBytes(task.total_bytes)}`
      : "Speeds up web downloads automatically via your browser extension",
    foot: completed > 0 ? `${completed} completed` : "Auto-accelerate",
  };
}

export function optimizerCard(preset: string | null | undefined): OptimizerCard {
  if (!preset) {
    return {
      tag: "STANDARD",
      title: "Standard Windows Settings",
      text: "One-click profiles to reduce game lag, buffer video faster & save data",
      foot: "1-Click Tune",
    };
  }
  const spaced = preset.replace("_", " ");
  const texts: Record<string, string> = {
    gaming: "Optimized to keep gaming ping steady and stop lag spikes",
    streaming: "Optimized for smooth high-definition video with less buffering",
    data_saver: "Optimized to stop stealth background downloads and save data",
  };
  return {
    tag: spaced,
    title: `Profile: ${spaced.toUpperCase()}`,
    text: texts[preset] ?? "One-click profiles to reduce game lag, buffer video faster & save data",
    foot: "Optimized",
  };
}

// The update card: a pause only while one is in place, with its end;
// otherwise what holds instead.
export type UpdatesStage =
  "paused" | "unpausing" | "unmetered" | "delayer_off" | "no_plan" | "surplus" | "not_held" | "unknown";

export interface UpdatesCard {
  stage: UpdatesStage;
  // A message key; none shows a dash.
  title: string | null;
  desc: string;
  // The pause's end, for the title.
  date?: string;
}

const UPDATES_TEXTS: Record<Exclude<UpdatesStage, "paused">, Omit<UpdatesCard, "stage">> = {
  unpausing: { title: "overview.updatesUnpausing", desc: "overview.updatesSurplusDesc" },
  unmetered: { title: "overview.normalUpdates", desc: "overview.normalUpdatesDesc" },
  delayer_off: { title: "overview.updatesDelayerOff", desc: "overview.updatesDelayerOffDesc" },
  no_plan: { title: "overview.updatesNotSetUp", desc: "overview.updatesNotSetUpDesc" },
  surplus: { title: "overview.updatesSurplus", desc: "overview.updatesSurplusDesc" },
  not_held: { title: "overview.updatesNotHeld", desc: "overview.updatesNotHeldDesc" },
  unknown: { title: null, desc: "overview.updatesUnknownDesc" },
};

const SURPLUS = "end_cycle_surplus_unpaused";

export function updatesCard(
  status: QuotaAndPauseStatus | null,
  unlimited: boolean,
  setupRequired: boolean,
): UpdatesCard {
  const stage = status?.windows_update_stage;
  const pause = pauseInPlace(status);
  let shown: UpdatesStage;
  if (pause) {
    // The service lifts the pause in the last days with data to spare.
    if (stage !== SURPLUS) {
      return { stage: "paused", title: "overview.pausedUntil", desc: "overview.pausesBigUpdates", date: pause.until };
    }
    shown = "unpausing";
  } else if (unlimited || stage === "unlimited") shown = "unmetered";
  else if (!status) shown = "unknown";
  else if (status.windows_update_delay_enabled === false || stage === "disabled") shown = "delayer_off";
  else if (stage === "no_quota" || setupRequired) shown = "no_plan";
  else if (stage === SURPLUS) shown = "surplus";
  else shown = "not_held";
  return { stage: shown, ...UPDATES_TEXTS[shown] };
}

export function pingVerdict(ping: number): string {
  if (ping <= 0) return "—";
  return ping < 60 ? "Optimal" : "Fair";
}

export const DEFAULT_LISTENER_PORT = 52140;

// The status column's tooltips: one fact a line.

export function shieldTip(shield: ShieldStatus | null): string {
  const state = shieldState(shield);
  if (state === "installed") return "DPI Shield: STANDBY\nClick to open and activate";
  if (state === "off") return "DPI Shield: NOT INSTALLED";
  return [
    "DPI Shield: ACTIVE",
    `Profile: ${revealControls(shield?.active_profile_name || shield?.active_profile) || "Default"}`,
    `Uptime: ${Math.floor((shield?.uptime_seconds ?? 0) / 60)} min`,
  ].join("\n");
}

export function optimizerTip(audit: OptimizerAudit | null): string {
  const preset = audit?.active_preset;
  if (!preset) return "Network Optimizer: Standard OS Config\nClick to tune network";
  return [
    `Optimizer: ${preset.toUpperCase()}`,
    `Adapter: ${revealControls(audit?.adapter_name) || "Active"}`,
    `Speed: ${audit?.link_speed_mbps ?? "—"} Mbps`,
  ].join("\n");
}

export function extensionTip(live: boolean, listening: boolean, port: number): string {
  const status = live ? "Connected (Live Handoff Active)" : listening ? `Listening (Port ${port})` : "Offline";
  return [
    "Chrome Extension Auto-Downloader Bridge",
    `Status: ${status}`,
    "Browser downloads ≥50 MB are automatically handed off to Brolt.",
  ].join("\n");
}

export interface Glance {
  value: string;
  note: string;
  tone: Tone;
}

// The quota tile: what is left in whole figures, or why there is none. With
// `unreadQuotaGb` the usage cannot be read: only the plan's size is known.
export function quotaGlance(
  unlimited: boolean,
  setupRequired: boolean,
  remainingGb: number,
  figures: QuotaFigures,
  unreadQuotaGb: number | null = null,
): Glance {
  if (unlimited) return { value: "UNLIMITED", note: "Unmetered", tone: "ok" };
  if (setupRequired) return { value: "Setup", note: "Required", tone: "warn" };
  if (unreadQuotaGb !== null) return { value: "—", note: `of ${Math.round(unreadQuotaGb)} GB`, tone: "off" };
  return {
    value: `${Math.max(0, 100 - figures.usedPct)}%`,
    note: `${Math.round(remainingGb)} GB left`,
    tone: figures.overPace ? "warn" : "ok",
  };
}
