// The records the program's commands answer, as the pages read them. Keys
// are the program's own; every key is present, absent values are null.

export interface ProcessUsage {
  process_name: string;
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
  isp: string | null;
  city: string | null;
  district: string | null;
  issue_type: string;
  reported_at: number;
  formatted_time: string;
  response_status: string;
  dismissed: boolean;
  message: string;
}

export interface ConnectionMeta {
  district: string | null;
  isp: string | null;
  city: string | null;
  country?: string | null;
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
  active_profile: string | null;
  active_profile_name: string | null;
  uptime_seconds: number | null;
  watchdog_enabled: boolean;
  auto_heals_count: number;
  last_auto_heal_at: number | null;
  isp_detected: string | null;
  country_detected: string | null;
  error: string | null;
}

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
  url: string;
  filename: string;
  dest_path: string;
  total_bytes: number;
  downloaded_bytes: number;
  percent: number;
  speed_bytes_per_sec: number;
  elapsed_secs: number;
  eta_secs: number | null;
  connections: number;
  status: string;
  error: string | null;
  segments: DownloadSegment[];
  single_conn_speed_bps: number;
  est_time_saved_secs: number | null;
  worker_logs: string[];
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
}

// The optimizer audit's fields the frame passes on; the optimizer tab reads
// the rest.
export interface OptimizerAudit {
  active_preset?: string | null;
  adapter_name?: string | null;
  link_speed_mbps?: number | null;
  [key: string]: unknown;
}

// One target of the shield's reachability probe.
export interface ProbeResult {
  target: string;
  service_name: string;
  reachable: boolean;
  latency_ms: number | null;
  error: string | null;
  status_code: number | null;
}
