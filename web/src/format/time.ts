// Times of day and dates. The 12-hour flag follows the system's clock
// setting: cached in local storage, replaced once per window by the
// program's answer.
import { useSyncExternalStore } from "react";
import { getTimeFormat } from "../bridge/settings";
import { KEYS, readStored, writeStored } from "../storage/storage";

let uses12h = readStoredClockFlag();
const subscribers = new Set<() => void>();

function readStoredClockFlag(): boolean {
  return readStored(KEYS.uses12h) === "true";
}

function setClockFlag(value: boolean) {
  uses12h = value;
  // Without storage the flag still holds for this page.
  writeStored(KEYS.uses12h, value ? "true" : "false");
  subscribers.forEach((fn) => fn());
}

export function clockUses12h(): boolean {
  return uses12h;
}

// Reads the stored flag again, as at script load.
export function reloadClockFlag() {
  uses12h = readStoredClockFlag();
  subscribers.forEach((fn) => fn());
}

// Asks the program for the system's clock setting; the answer becomes the
// flag and is stored. A failure keeps the flag.
export async function syncTimeFormat(): Promise<void> {
  try {
    const info = await getTimeFormat();
    setClockFlag(Boolean(info?.uses_12_hour));
  } catch (e) {
    console.warn("Failed to get time format from OS:", e);
  }
}

// Re-renders the caller when the flag changes.
export function useClock12h(): boolean {
  return useSyncExternalStore(
    (fn) => {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    () => uses12h,
  );
}

export type TimeInput = Date | number | string | null | undefined;

// A number below 1e10 is Unix seconds, a larger one milliseconds; a text is
// parsed as a date. Missing, empty, 0 or invalid give null.
export function toDate(value: TimeInput): Date | null {
  if (value === null || value === undefined || value === "" || value === 0) return null;
  let d: Date;
  if (value instanceof Date) d = value;
  else if (typeof value === "number") d = new Date(value < 1e10 ? value * 1000 : value);
  else if (typeof value === "string") d = new Date(value);
  else return null;
  return Number.isNaN(d.getTime()) ? null : d;
}

const pad = (n: number) => String(n).padStart(2, "0");

export interface TimeOptions {
  seconds?: boolean;
  date?: boolean;
}

// The time in the web view's default locale, "—" without a valid time.
export function formatTime(value: TimeInput, options: TimeOptions = {}, twelveHour = uses12h): string {
  const d = toDate(value);
  if (!d) return "—";
  const opts: Intl.DateTimeFormatOptions = twelveHour
    ? { hour: "numeric", minute: "2-digit", hour12: true }
    : { hour: "2-digit", minute: "2-digit", hourCycle: "h23" };
  if (options.seconds) opts.second = "2-digit";
  const time = d.toLocaleTimeString(undefined, opts);
  if (!options.date) return time;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}`;
}

export function formatDateTime(value: TimeInput, twelveHour = uses12h): string {
  return formatTime(value, { date: true }, twelveHour);
}
