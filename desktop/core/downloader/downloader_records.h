// The records the downloader publishes: the current download, its byte
// ranges, the cumulative statistics and the history entries, with their JSON
// forms (declared key order for the pages, sorted keys where the hand-off
// server nests them in its own objects).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brolt {

enum class DownloadStatus { Idle, Probing, Downloading, Completed, Failed, Declined, Cancelled };

const char* download_status_text(DownloadStatus s);
inline bool is_active(DownloadStatus s) { return s == DownloadStatus::Probing || s == DownloadStatus::Downloading; }

struct DownloadSegment {
  uint64_t index = 0;
  uint64_t start_byte = 0;
  uint64_t end_byte = 0;
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  double percent = 0.0;
  uint64_t speed_bps = 0;
  bool completed = false;
};

struct DownloadTask {
  std::string id;
  std::string url;
  std::string filename;
  std::string dest_path;
  uint64_t total_bytes = 0;
  uint64_t downloaded_bytes = 0;
  double percent = 0.0;
  uint64_t speed_bytes_per_sec = 0;
  double elapsed_secs = 0.0;
  std::optional<double> eta_secs;
  uint64_t connections = 4;
  DownloadStatus status = DownloadStatus::Idle;
  std::optional<std::string> error;
  std::vector<DownloadSegment> segments;
  std::optional<uint64_t> single_conn_speed_bps;
  std::optional<double> est_time_saved_secs;
  std::vector<std::string> worker_logs;
};

struct DownloaderStats {
  uint64_t total_bytes_downloaded = 0;
  double total_est_seconds_saved = 0.0;
  uint64_t completed_count = 0;
  uint16_t listener_port = 52140;
  bool listener_active = false;
  int64_t last_extension_ping = 0;
};

struct DownloadHistoryEntry {
  std::string id;
  std::string filename;
  std::string url;
  uint64_t size_bytes = 0;
  double duration_secs = 0.0;
  uint64_t avg_speed_bps = 0;
  uint64_t connections = 0;
  double est_time_saved_secs = 0.0;
  int64_t completed_at = 0;
  std::string dest_path;
};

// What a probe found out about a URL.
struct UrlProbe {
  std::string filename;
  uint64_t content_length = 0;
  bool accepts_ranges = false;
};

// The answer of a probe or a hand-off; absent fields are left out of its JSON.
struct UrlProbeResult {
  std::string status;
  std::optional<std::string> reason;
  std::optional<uint64_t> content_length;
  std::optional<std::string> filename;
  std::optional<uint64_t> connections;
};

using OrderedJson = nlohmann::ordered_json;

OrderedJson to_json(const DownloadSegment& s);
OrderedJson to_json(const DownloadTask& t);
OrderedJson to_json(const DownloaderStats& s);
OrderedJson to_json(const DownloadHistoryEntry& e);
OrderedJson to_json(const UrlProbeResult& r);

// The same value with every object's keys in ascending byte order.
nlohmann::json sorted_json(const OrderedJson& value);

// Compact text; bytes that are not UTF-8 are replaced rather than refused.
std::string dump_json(const OrderedJson& value);
std::string dump_json(const nlohmann::json& value);

// A float in its shortest round-trip form with a fraction or exponent;
// non-finite values become null.
OrderedJson float_or_null(double v);

// A random version-4 UUID, hyphenated, lower case.

}  // namespace brolt
