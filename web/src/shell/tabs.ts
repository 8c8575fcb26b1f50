// The dashboard's ten tabs, in the sidebar's order.
export const MONITOR_TABS = ["overview", "usage", "speed", "latency"] as const;
export const TOOL_TABS = ["downloads", "quota", "household", "optimizer", "shield"] as const;
export const ALL_TABS = [...MONITOR_TABS, ...TOOL_TABS, "settings"] as const;
export type TabId = (typeof ALL_TABS)[number];

export function isTab(id: string): id is TabId {
  return (ALL_TABS as readonly string[]).includes(id);
}
