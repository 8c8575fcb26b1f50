// The ten commands one refresh of the frame's data sends, in order.
export const REFRESH_COMMANDS = [
  "get_network_usage_totals",
  "get_latency_history",
  "get_speed_test_history",
  "get_quota_and_pause_status",
  "get_service_status",
  "get_latest_outage_notification",
  "get_connection_meta",
  "get_downloader_stats",
  "get_shield_addon_status",
  "get_downloader_state",
];
