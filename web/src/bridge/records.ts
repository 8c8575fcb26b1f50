// The records the program's commands answer, as the pages read them. Keys
// are the program's own; every key is present, absent values are null. Text
// the program only passes on (names of programs, files, adapters, devices,
// providers and places, links and paths) is Foreign: the views show it
// through revealControls or ForeignName.
import type { Foreign } from "../text/bidi";

export interface ProcessUsage {
  process_name: Foreign;
  bytes_sent: number;
  bytes_received: number;
  total_bytes: number;
  percentage_of_today: number | null;
}

export interface UsageTotals {
  today_bytes: number;
  today_sent: number;
  today_received: number;
  weekly_bytes: number;
  monthly_30d_bytes: number;
  yearly_bytes: number;
  cycle_bytes: number;
  lifetime_bytes: number;
  top_processes: ProcessUsage[];
}

export interface PingSample {
  id: number;
  ping_ms: number;
  jitter_ms: number;
  recorded_at: number;
  formatted_time: string;
  is_vpn: boolean;
}

export interface SpeedTestRecord {
  id: number | string;
  download_mbps: number;
  upload_mbps: number;
  ping_ms: number;
  jitter_ms: number;
  throttle_status: string;
  recorded_at: number;
  formatted_date: string;
  source: string | null;
}

export interface Config {
  quota_bytes: number;
  quota_gb: number;
  reset_day: number;
  telemetry_opt_in: boolean;
  broadband_mode: string | null;
  quota_setup_completed: boolean;
  starting_used_bytes: number;
  smart_reset_day: number | null;
  windows_update_delay_enabled: boolean | null;
}

export interface QuotaAndPauseStatus {
  monthly_quota_bytes: number;
  used_bytes: number;
  projected_bytes: number;
  projected_percentage: number | null;
  current_used_percentage: number | null;
  days_elapsed: number | null;
  days_remaining: number | null;
  total_cycle_days: number | null;
  cycle_start: string;
  next_reset: string;
  has_headroom: boolean;
  pause_active: boolean;
  pause_end_time: string | null;
  service_running: boolean;
  broadband_mode: string | null;
  config: Config;
  windows_update_delay_enabled: boolean;
  windows_update_stage: string;
  windows_update_message: string;
}

export interface ServiceStatus {
  is_installed: boolean;
  is_running: boolean;
  status_text: string;
}

export interface OutageNotification {
  id: number;
  device_id: string;
  isp: Foreign | null;
  city: Foreign | null;
  district: Foreign | null;
  issue_type: string;
  reported_at: number;
  formatted_time: string;
  response_status: string;
  dismissed: boolean;
  message: string;
}

export interface ConnectionMeta {
  district: Foreign | null;
  isp: Foreign | null;
  city: Foreign | null;
  country?: Foreign | null;
}

export interface DownloaderStats {
  total_bytes_downloaded: number;
  total_est_seconds_saved: number;
  completed_count: number;
  listener_port: number | null;
  listener_active: boolean;
  last_extension_ping: number;
}

export interface ShieldStatus {
  installed: boolean;
  running: boolean;
  active_profile: Foreign | null;
  active_profile_name: Foreign | null;
  uptime_seconds: number | null;
  watchdog_enabled: boolean;
  auto_heals_count: number;
  last_auto_heal_at: number | null;
  isp_detected: Foreign | null;
  country_detected: Foreign | null;
  error: Foreign | null;
}

// One target of the shield's reachability probe.
export interface ShieldProbeResult {
  target: string;
  service_name: string;
  reachable: boolean;
  latency_ms: number | null;
  error: string | null;
  status_code: number | null;
}

export interface ShieldProfileScore {
  profile_id: string;
  profile_name: string;
  reachable_count: number;
  total_count: number;
  avg_latency_ms: number;
  status: string;
  probes: ShieldProbeResult[];
}

export interface ShieldAutotuneResult {
  best_profile_id: string;
  best_profile_name: string;
  candidate_scores: ShieldProfileScore[];
  active_status: ShieldStatus;
}

export interface DownloadSegment {
  index: number;
  start_byte: number;
  end_byte: number;
  downloaded_bytes: number;
  total_bytes: number;
  percent: number;
  speed_bps: number;
  completed: boolean;
}

export interface DownloadTask {
  id: string;
  url: Foreign;
  filename: Foreign;
  dest_path: Foreign;
  total_bytes: number;
  downloaded_bytes: number;
  percent: number;
  speed_bytes_per_sec: number;
  elapsed_secs: number;
  eta_secs: number | null;
  connections: number;
  status: string;
  error: Foreign | null;
  segments: DownloadSegment[];
  single_conn_speed_bps: number | null;
  est_time_saved_secs: number | null;
  worker_logs: Foreign[];
}

export interface UpdateInfo {
  current_version: string;
  latest_version: string;
  has_update: boolean;
  release_notes: string | null;
  pub_date: string | null;
}

export interface TimeFormatInfo {
  uses_12_hour: boolean;
  format_string: string;
}

export interface BenchmarkResult {
  download_mbps: number;
  upload_mbps: number;
  ping_ms: number;
  jitter_ms: number;
  status: string;
  is_vpn: boolean;
  vpn_warning: string | null;
  connection_medium: string | null;
  link_speed_mbps: number | null;
  wifi_bottleneck_detected: boolean;
  // Whether the run's row reached the history.
  stored: boolean;
}

// The optimizer's audit of the network settings it tunes.
export interface OptimizerAudit {
  adapter_name?: Foreign | null;
  adapter_type?: string | null;
  link_speed_mbps?: number | null;
  is_link_bottlenecked?: boolean | null;
  current_dns?: string[] | null;
  is_dhcp_dns?: boolean | null;
  dns_provider?: string | null;
  metered_connection?: boolean | null;
  delivery_optimization_p2p?: boolean | null;
  tcp_autotuning_level?: string | null;
  is_autotuning_optimal?: boolean | null;
  eee_enabled?: boolean | null;
  active_preset?: string | null;
  has_restore_snapshot?: boolean | null;
  last_snapshot_time?: string | null;
  congestion_provider?: string | null;
  is_congestion_optimal?: boolean | null;
  rss_enabled?: boolean | null;
  ecn_enabled?: boolean | null;
  current_mtu?: number | null;
  optimal_mtu?: number | null;
  is_mtu_optimal?: boolean | null;
  optimizations_available_count?: number | null;
}

export interface DailyUsage {
  date: string;
  bytes_used: number;
}

export interface DeviceIdentity {
  device_id: string;
  device_name: Foreign;
}

// The program's own signals the beta checklist proves items with.
export interface BetaSignals {
  usage_events_count: number;
  speed_test_results_count: number;
  data_savings_count: number;
  quota_alert_count: number;
  autostart_active: boolean;
  vpn_detected: boolean;
  telemetry_span_hours: number;
  ping_samples_span_hours: number;
  ping_samples_count: number;
  metered_mode_active: boolean;
  speed_report_generated: boolean;
  log_shipping_active: boolean;
}

export interface DnsLatencyResult {
  latency_ms: number;
  min_ms: number;
  max_ms: number;
  jitter_ms: number;
  dnssec: boolean;
  samples: number[];
}

export interface EndpointLatencyResult {
  median_ms: number;
  min_ms: number;
  max_ms: number;
  jitter_ms: number;
  samples: number[];
}

export interface SystemDnsInfo {
  adapter_name: Foreign | null;
  current_dns: string[];
  is_dhcp: boolean;
}

export interface MeteredConnectionStatus {
  is_metered: boolean;
  active_adapter_name: Foreign | null;
  active_profile_guid: string | null;
  warning_message: string | null;
  cost_type: string;
}

export interface DelayerStatus {
  enabled: boolean;
}

export interface SpeedReportSummary {
  file_path: Foreign;
  sample_count: number;
  avg_download_mbps: number;
  min_download_mbps: number;
  max_download_mbps: number;
  realization_pct: number;
  advertised_speed_mbps: number;
}

// A change the optimizer could not make, and the program's reason: often a
// tool's own words, which may quote a connection named after a Wi-Fi network.
export interface FailedAction {
  action: string;
  error: Foreign;
}

export interface OptimizerApplyResult {
  success: boolean;
  preset: string;
  applied_actions: string[];
  snapshot_taken: boolean;
  failed_actions?: FailedAction[];
}

export interface OptimizerRevertResult {
  success: boolean;
  restored_actions: string[];
  failed_actions?: FailedAction[];
}

// The restore point's fields the pages read.
export interface OptimizerRestoreInfo {
  applied_preset?: string | null;
  is_dhcp?: boolean | null;
  dns_servers?: string[] | null;
}

// The answer to a download link's probe; absent fields are left out.
export interface UrlProbeResult {
  status: string;
  reason?: Foreign;
  content_length?: number;
  filename?: Foreign;
  connections?: number;
}

export interface DownloadHistoryEntry {
  id: string;
  filename: Foreign;
  url?: Foreign;
  size_bytes: number;
  duration_secs?: number;
  connections: number;
  avg_speed_bps: number;
  est_time_saved_secs: number;
  completed_at: number;
  dest_path: Foreign;
}

export interface DownloadFolder {
  path: Foreign;
  free_bytes: number;
}
