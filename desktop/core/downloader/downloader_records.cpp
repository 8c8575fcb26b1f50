#include "desktop/core/downloader/downloader_records.h"

#include <openssl/rand.h>

#include <cmath>
#include <cstdio>
#include <random>

namespace brolt {

const char* download_status_text(DownloadStatus s) {
  switch (s) {
    case DownloadStatus::Idle: return "idle";
    case DownloadStatus::Probing: return "probing";
    case DownloadStatus::Downloading: return "downloading";
    case DownloadStatus::Completed: return "completed";
    case DownloadStatus::Failed: return "failed";
    case DownloadStatus::Declined: return "declined";
    case DownloadStatus::Cancelled: return "cancelled";
  }
  return "idle";
}

OrderedJson float_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

template <class T>
static OrderedJson opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

static OrderedJson opt_float(const std::optional<double>& v) { return v ? float_or_null(*v) : OrderedJson(nullptr); }

OrderedJson to_json(const DownloadSegment& s) {
  OrderedJson j = OrderedJson::object();
  j["index"] = s.index;
  j["start_byte"] = s.start_byte;
  j["end_byte"] = s.end_byte;
  j["downloaded_bytes"] = s.downloaded_bytes;
  j["total_bytes"] = s.total_bytes;
  j["percent"] = float_or_null(s.percent);
  j["speed_bps"] = s.speed_bps;
  j["completed"] = s.completed;
  return j;
}

OrderedJson to_json(const DownloadTask& t) {
  OrderedJson j = OrderedJson::object();
  j["id"] = t.id;
  j["url"] = t.url;
  j["filename"] = t.filename;
  j["dest_path"] = t.dest_path;
  j["total_bytes"] = t.total_bytes;
  j["downloaded_bytes"] = t.downloaded_bytes;
  j["percent"] = float_or_null(t.percent);
  j["speed_bytes_per_sec"] = t.speed_bytes_per_sec;
  j["elapsed_secs"] = float_or_null(t.elapsed_secs);
  j["eta_secs"] = opt_float(t.eta_secs);
  j["connections"] = t.connections;
  j["status"] = download_status_text(t.status);
  j["error"] = opt(t.error);
  OrderedJson segs = OrderedJson::array();
  for (const auto& s : t.segments) segs.push_back(to_json(s));
  j["segments"] = std::move(segs);
  j["single_conn_speed_bps"] = opt(t.single_conn_speed_bps);
  j["est_time_saved_secs"] = opt_float(t.est_time_saved_secs);
  j["worker_logs"] = t.worker_logs;
  return j;
}

OrderedJson to_json(const DownloaderStats& s) {
  OrderedJson j = OrderedJson::object();
  j["total_bytes_downloaded"] = s.total_bytes_downloaded;
  j["total_est_seconds_saved"] = float_or_null(s.total_est_seconds_saved);
  j["completed_count"] = s.completed_count;
  j["listener_port"] = s.listener_port;
  j["listener_active"] = s.listener_active;
  j["last_extension_ping"] = s.last_extension_ping;
  return j;
}

OrderedJson to_json(const DownloadHistoryEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["id"] = e.id;
  j["filename"] = e.filename;
  j["url"] = e.url;
  j["size_bytes"] = e.size_bytes;
  j["duration_secs"] = float_or_null(e.duration_secs);
  j["avg_speed_bps"] = e.avg_speed_bps;
  j["connections"] = e.connections;
  j["est_time_saved_secs"] = float_or_null(e.est_time_saved_secs);
  j["completed_at"] = e.completed_at;
  j["dest_path"] = e.dest_path;
  return j;
}

OrderedJson to_json(const UrlProbeResult& r) {
  OrderedJson j = OrderedJson::object();
  j["status"] = r.status;
  if (r.reason) j["reason"] = *r.reason;
  if (r.content_length) j["content_length"] = *r.content_length;
  if (r.filename) j["filename"] = *r.filename;
  if (r.connections) j["connections"] = *r.connections;
  return j;
}

nlohmann::json sorted_json(const OrderedJson& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sorted_json(it.value());
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(sorted_json(e));
    return out;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::null: return nullptr;
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_unsigned: return v.get<uint64_t>();
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>();
    case nlohmann::json::value_t::number_float: return v.get<double>();
    case nlohmann::json::value_t::string: return v.get<std::string>();
    default: return nullptr;
  }
}

std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brolt
