/*
 * Turns the network records into JSON, with one to_json overload per record type, picked by the
 * type of the argument. Each call fills a JsonWriter of its own between begin_object and
 * end_object and hands the text out with take, so calls share no state. The keys are string
 * literals spelled like the members, so renaming a member does not rename its key. Nested records
 * are converted first and go in as ready JSON: an AutotuneResult brings in its profile scores,
 * their probes and a ShieldStatus.
 */
#include "desktop/core/network/network_records.h"

namespace brolt {

JsonText to_json(const DnsLatencyResult& r) {
  JsonWriter w;
  w.begin_object()
      .field("latency_ms", r.latency_ms)
      .field("min_ms", r.min_ms)
      .field("max_ms", r.max_ms)
      .field("jitter_ms", r.jitter_ms)
      .field("dnssec", r.dnssec)
      .field("samples", r.samples)
      .end_object();
  return w.take();
}

JsonText to_json(const EndpointLatencyResult& r) {
  JsonWriter w;
  w.begin_object()
      .field("median_ms", r.median_ms)
      .field("min_ms", r.min_ms)
      .field("max_ms", r.max_ms)
      .field("jitter_ms", r.jitter_ms)
      .field("samples", r.samples)
      .end_object();
  return w.take();
}

// An unknown link speed is passed on as an empty optional, not as 0, and JsonWriter decides how it
// appears.
JsonText to_json(const AdapterDetails& r) {
  JsonWriter w;
  w.begin_object().field("medium", r.medium).field("link_speed_mbps", r.link_speed_mbps).end_object();
  return w.take();
}

JsonText to_json(const SystemDnsInfo& r) {
  JsonWriter w;
  w.begin_object()
      .field("adapter_name", r.adapter_name)
      .field("current_dns", r.current_dns)
      .field("is_dhcp", r.is_dhcp)
      .end_object();
  return w.take();
}

// The chain does not look at is_metered, so a warning or a profile GUID is passed on for an
// unmetered connection too.
JsonText to_json(const MeteredConnectionStatus& r) {
  JsonWriter w;
  w.begin_object()
      .field("is_metered", r.is_metered)
      .field("active_adapter_name", r.active_adapter_name)
      .field("active_profile_guid", r.active_profile_guid)
      .field("warning_message", r.warning_message)
      .field("cost_type", r.cost_type)
      .end_object();
  return w.take();
}

JsonText to_json(const SpeedReportSummary& r) {
  JsonWriter w;
  w.begin_object()
      .field("file_path", r.file_path)
      .field("sample_count", r.sample_count)
      .field("avg_download_mbps", r.avg_download_mbps)
      .field("min_download_mbps", r.min_download_mbps)
      .field("max_download_mbps", r.max_download_mbps)
      .field("realization_pct", r.realization_pct)
      .field("advertised_speed_mbps", r.advertised_speed_mbps)
      .end_object();
  return w.take();
}

JsonText to_json(const ShieldStatus& r) {
  JsonWriter w;
  w.begin_object()
      .field("installed", r.installed)
      .field("running", r.running)
      .field("active_profile", r.active_profile)
      .field("active_profile_name", r.active_profile_name)
      .field("uptime_seconds", r.uptime_seconds)
      .field("watchdog_enabled", r.watchdog_enabled)
      .field("auto_heals_count", r.auto_heals_count)
      .field("last_auto_heal_at", r.last_auto_heal_at)
      .field("isp_detected", r.isp_detected)
      .field("country_detected", r.country_detected)
      .field("error", r.error)
      .end_object();
  return w.take();
}

JsonText to_json(const ProbeResult& r) {
  JsonWriter w;
  w.begin_object()
      .field("target", r.target)
      .field("service_name", r.service_name)
      .field("reachable", r.reachable)
      .field("latency_ms", r.latency_ms)
      .field("error", r.error)
      .field("status_code", r.status_code)
      .end_object();
  return w.take();
}

// The counts and the average are written as stored, not worked out from the probes here, so
// whoever builds the score has to keep them in agreement.
JsonText to_json(const ProfileScore& r) {
  JsonWriter w;
  w.begin_object()
      .field("profile_id", r.profile_id)
      .field("profile_name", r.profile_name)
      .field("reachable_count", r.reachable_count)
      .field("total_count", r.total_count)
      .field("avg_latency_ms", r.avg_latency_ms)
      .field("status", r.status)
      .field("probes", to_json(r.probes))
      .end_object();
  return w.take();
}

// active_status goes through the ShieldStatus overload, so a key added there shows up here as
// well.
JsonText to_json(const AutotuneResult& r) {
  JsonWriter w;
  w.begin_object()
      .field("best_profile_id", r.best_profile_id)
      .field("best_profile_name", r.best_profile_name)
      .field("candidate_scores", to_json(r.candidate_scores))
      .field("active_status", to_json(r.active_status))
      .end_object();
  return w.take();
}

}  // namespace brolt
