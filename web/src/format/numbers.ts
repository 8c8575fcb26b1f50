// Byte sizes, speeds and throttle badges, written the same way on every view
// and in both languages.

const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

// "0 B", else base 1024 with at most two decimals and no trailing zeros.
// Beyond the last unit the number grows ("2048 TB"); negative or non-finite
// counts read as 0.
export function formatBytes(bytes: number | null | undefined): string {
  const n = typeof bytes === "number" && Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n === 0) return "0 B";
  const index = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))));
  const value = Number((n / 1024 ** index).toFixed(2));
  return `${value} ${UNITS[index]}`;
}

// Mbit/s without unit: no decimal from 100, one from 10, else two.
export function formatSpeed(mbps: number | null | undefined): string {
  const n = typeof mbps === "number" && Number.isFinite(mbps) ? mbps : 0;
  if (n >= 100) return n.toFixed(0);
  if (n >= 10) return n.toFixed(1);
  return n.toFixed(2);
}

export type BadgeColor = "green" | "amber" | "red" | "orange" | "rose" | "grey";

export interface ThrottleBadge {
  label: string;
  color: BadgeColor;
}

const THROTTLE_BADGES: Record<string, ThrottleBadge> = {
  none: { label: "Optimal · Normal", color: "green" },
  possible_throttle: { label: "Possible Throttle", color: "amber" },
  quota_exhausted: { label: "Quota Throttled (~256kbps)", color: "red" },
  rate_limited: { label: "Rate Limited (429)", color: "orange" },
  upload_failed: { label: "Upload Benchmark Failed", color: "rose" },
  test_failed: { label: "Test Failed", color: "rose" },
};

export function throttleBadge(state: string | null | undefined): ThrottleBadge {
  const key = state ?? "";
  return Object.prototype.hasOwnProperty.call(THROTTLE_BADGES, key)
    ? THROTTLE_BADGES[key]
    : { label: key, color: "grey" };
}
