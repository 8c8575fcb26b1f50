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
export { PingChart, cardPosition, chartPoints, chartRange, nearestIndex } from "./PingChart";
export { Panel, type PanelAccent, type PanelCut, type PanelVariant } from "./Panel";
export { Switch } from "./Switch";
export { SettingsRow, SettingsSection } from "./Settings";
export { isolate, isolateDate } from "./bidi";
