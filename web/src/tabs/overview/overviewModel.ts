// Figures and labels of the overview and the status column, worked out from
// what the frame holds; nothing here asks the program.
import type { QuotaAndPauseStatus, ShieldStatus } from "../../bridge/records";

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
  const cycleDays = daysElapsed + daysLeft;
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
export function shieldProfileSegment(profile: string | null | undefined): string {
  const p = profile ?? "";
  const dash = p.indexOf("-");
  if (dash < 0) return "Bypass";
  const rest = p.slice(dash + 1);
  const next = rest.indexOf("-");
  const segment = next < 0 ? rest : rest.slice(0, next);
  return segment || "Bypass";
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

export function pingVerdict(ping: number): string {
  if (ping <= 0) return "—";
  return ping < 60 ? "Optimal" : "Fair";
}

export const DEFAULT_LISTENER_PORT = 52140;
