/*
 * Turns each usage record into one JSON object, with the fields in the order they are written
 * here. The key names are spelled out as strings, so renaming a struct member leaves the JSON
 * unchanged, and a new member stays out until a field is added for it. Values go out as the record
 * holds them: sums, shares and formatted texts have to be filled in beforehand.
 */
#include "desktop/core/usage/usage_records.h"

namespace brolt {

// SharedUsageRollup::top_since leaves percentage_of_today at 0, so the share must be set before
// the record gets here.
JsonText to_json(const ProcessUsage& r) {
  JsonWriter w;
  w.begin_object()
      .field("process_name", r.process_name)
      .field("bytes_sent", r.bytes_sent)
      .field("bytes_received", r.bytes_received)
      .field("total_bytes", r.total_bytes)
      .field("percentage_of_today", r.percentage_of_today)
      .end_object();
  return w.take();
}

// No total is worked out or checked against its parts here, today_bytes against sent and received
// included. The top processes are converted first and then placed as a nested value.
JsonText to_json(const UsageTotals& r) {
  JsonWriter w;
  w.begin_object()
      .field("today_bytes", r.today_bytes)
      .field("today_sent", r.today_sent)
      .field("today_received", r.today_received)
      .field("weekly_bytes", r.weekly_bytes)
      .field("monthly_30d_bytes", r.monthly_30d_bytes)
      .field("yearly_bytes", r.yearly_bytes)
      .field("cycle_bytes", r.cycle_bytes)
      .field("lifetime_bytes", r.lifetime_bytes)
      .field("top_processes", to_json(r.top_processes))
      .end_object();
  return w.take();
}

// query_latency_history does not set formatted_time, so it goes out as an empty string unless a
// caller fills it.
JsonText to_json(const PingSample& r) {
  JsonWriter w;
  w.begin_object()
      .field("id", r.id)
      .field("ping_ms", r.ping_ms)
      .field("jitter_ms", r.jitter_ms)
      .field("recorded_at", r.recorded_at)
      .field("formatted_time", r.formatted_time)
      .field("is_vpn", r.is_vpn)
      .end_object();
  return w.take();
}

// An upload of 0 can also mean that none was recorded, since the history query reads NULL as 0.0.
// That query leaves formatted_date empty too.
JsonText to_json(const SpeedTestRecord& r) {
  JsonWriter w;
  w.begin_object()
      .field("id", r.id)
      .field("download_mbps", r.download_mbps)
      .field("upload_mbps", r.upload_mbps)
      .field("ping_ms", r.ping_ms)
      .field("jitter_ms", r.jitter_ms)
      .field("throttle_status", r.throttle_status)
      .field("recorded_at", r.recorded_at)
      .field("formatted_date", r.formatted_date)
      .field("source", r.source)
      .end_object();
  return w.take();
}

// The date is already text such as 2024-01-01, made by daily_usage_list.
JsonText to_json(const DailyUsage& r) {
  JsonWriter w;
  w.begin_object().field("date", r.date).field("bytes_used", r.bytes_used).end_object();
  return w.take();
}

JsonText to_json(const BetaSignals& r) {
  JsonWriter w;
  w.begin_object()
      .field("usage_events_count", r.usage_events_count)
      .field("speed_test_results_count", r.speed_test_results_count)
      .field("data_savings_count", r.data_savings_count)
      .field("quota_alert_count", r.quota_alert_count)
      .field("autostart_active", r.autostart_active)
      .field("vpn_detected", r.vpn_detected)
      .field("telemetry_span_hours", r.telemetry_span_hours)
      .field("ping_samples_span_hours", r.ping_samples_span_hours)
      .field("ping_samples_count", r.ping_samples_count)
      .field("metered_mode_active", r.metered_mode_active)
      .field("speed_report_generated", r.speed_report_generated)
      .field("log_shipping_active", r.log_shipping_active)
      .end_object();
  return w.take();
}

JsonText to_json(const OutageNotification& r) {
  JsonWriter w;
  w.begin_object()
      .field("id", r.id)
      .field("device_id", r.device_id)
      .field("isp", r.isp)
      .field("city", r.city)
      .field("district", r.district)
      .field("issue_type", r.issue_type)
      .field("reported_at", r.reported_at)
      .field("formatted_time", r.formatted_time)
      .field("response_status", r.response_status)
      .field("dismissed", r.dismissed)
      .field("message", r.message)
      .end_object();
  return w.take();
}

// The notification is written by its own to_json, so a change to its keys there shows up in this
// status as well.
JsonText to_json(const OutageDetectorStatus& r) {
  JsonWriter w;
  w.begin_object()
      .field("device_id", r.device_id)
      .field("active_notification", to_json(r.active_notification))
      .end_object();
  return w.take();
}

}  // namespace brolt
