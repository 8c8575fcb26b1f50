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
export { isolate, isolateDate, isolateName, rawText, revealControls, type Foreign } from "../text/bidi";
