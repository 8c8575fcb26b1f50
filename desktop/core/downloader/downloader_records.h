// The records the downloader publishes: the current download, its byte
// ranges, the cumulative statistics and the history entries, with their JSON
// forms (declared key order for the pages, sorted keys where the hand-off
// server nests them in its own objects).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"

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

// Floats are written in their shortest form, non-finite ones as null; an
// absent optional is null, except in a probe result, which leaves it out.
JsonText to_json(const DownloadSegment& s, KeyOrder order = KeyOrder::AsGiven);
JsonText to_json(const DownloadTask& t, KeyOrder order = KeyOrder::AsGiven);
JsonText to_json(const DownloaderStats& s, KeyOrder order = KeyOrder::AsGiven);
JsonText to_json(const DownloadHistoryEntry& e);
JsonText to_json(const UrlProbeResult& r);

}  // namespace brolt
