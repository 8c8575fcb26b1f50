export { formatBytes, formatSpeed, throttleBadge, type BadgeColor, type ThrottleBadge } from "./numbers";
export {
  CLOCK_KEY,
  clockUses12h,
  formatDateTime,
  formatTime,
  reloadClockFlag,
  syncTimeFormat,
  toDate,
  useClock12h,
  type TimeInput,
} from "./time";
export { isolate, isolateDate } from "./bidi";
