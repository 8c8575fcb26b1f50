export { formatBytes, formatSpeed, throttleBadge, type BadgeColor, type ThrottleBadge } from "./numbers";
export {
  clockUses12h,
  formatDateTime,
  formatTime,
  reloadClockFlag,
  syncTimeFormat,
  toDate,
  useClock12h,
  type TimeInput,
} from "./time";
export { isolate, isolateDate, revealControls } from "./bidi";
