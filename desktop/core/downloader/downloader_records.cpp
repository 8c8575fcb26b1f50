/*
 * Writes the downloader's records as JSON for the page. Tasks, segments and statistics go through
 * json_object, which takes the caller's key order, while history entries and probe results are
 * written field by field in a fixed order. A task contains its segments, so its key order is
 * passed down to them.
 */
#include "desktop/core/downloader/downloader_records.h"

namespace brolt {

// The switch has no default, so a compiler can warn when a new status lacks its text. The return
// after it covers a value outside the enumeration.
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

namespace {

// T is deduced from both arguments, so the writer has to take exactly the type the optional holds:
// an optional double goes with JsonText::number, an optional uint64_t with JsonText::unsigned_int.
template <class T>
JsonText optional_json(const std::optional<T>& v, JsonText (*write)(T)) {
  return v ? write(*v) : JsonText::null();
}

JsonText optional_text(const std::optional<std::string>& v) { return v ? JsonText::string(*v) : JsonText::null(); }

}  // namespace

JsonText to_json(const DownloadSegment& s, KeyOrder order) {
  return json_object(
      {
          {"index", JsonText::unsigned_int(s.index)},
          {"start_byte", JsonText::unsigned_int(s.start_byte)},
          {"end_byte", JsonText::unsigned_int(s.end_byte)},
          {"downloaded_bytes", JsonText::unsigned_int(s.downloaded_bytes)},
          {"total_bytes", JsonText::unsigned_int(s.total_bytes)},
          {"percent", JsonText::number(s.percent)},
          {"speed_bps", JsonText::unsigned_int(s.speed_bps)},
          {"completed", JsonText::boolean(s.completed)},
      },
      order);
}

// Optional fields are written as null and not left out, so a task has the same keys in every
// status. A reader can tell an unknown eta_secs, null, from a finished download's 0.
JsonText to_json(const DownloadTask& t, KeyOrder order) {
  JsonWriter segments;
  segments.begin_array();
  // Segments are finished JSON and go in raw, whereas the log lines below are plain text and need
  // the quoting and escaping of string().
  for (const auto& s : t.segments) segments.raw(to_json(s, order).text);
  segments.end_array();
  JsonWriter logs;
  logs.begin_array();
  for (const auto& line : t.worker_logs) logs.string(line);
  logs.end_array();
  return json_object(
      {
          {"id", JsonText::string(t.id)},
          {"url", JsonText::string(t.url)},
          {"filename", JsonText::string(t.filename)},
          {"dest_path", JsonText::string(t.dest_path)},
          {"total_bytes", JsonText::unsigned_int(t.total_bytes)},
          {"downloaded_bytes", JsonText::unsigned_int(t.downloaded_bytes)},
          {"percent", JsonText::number(t.percent)},
          {"speed_bytes_per_sec", JsonText::unsigned_int(t.speed_bytes_per_sec)},
          {"elapsed_secs", JsonText::number(t.elapsed_secs)},
          {"eta_secs", optional_json(t.eta_secs, &JsonText::number)},
          {"connections", JsonText::unsigned_int(t.connections)},
          {"status", JsonText::string(download_status_text(t.status))},
          {"error", optional_text(t.error)},
          {"segments", segments.take()},
          {"single_conn_speed_bps", optional_json(t.single_conn_speed_bps, &JsonText::unsigned_int)},
          {"est_time_saved_secs", optional_json(t.est_time_saved_secs, &JsonText::number)},
          {"worker_logs", logs.take()},
      },
      order);
}

JsonText to_json(const DownloaderStats& s, KeyOrder order) {
  return json_object(
      {
          {"total_bytes_downloaded", JsonText::unsigned_int(s.total_bytes_downloaded)},
          {"total_est_seconds_saved", JsonText::number(s.total_est_seconds_saved)},
          {"completed_count", JsonText::unsigned_int(s.completed_count)},
          {"listener_port", JsonText::unsigned_int(s.listener_port)},
          {"listener_active", JsonText::boolean(s.listener_active)},
          {"last_extension_ping", JsonText::signed_int(s.last_extension_ping)},
      },
      order);
}

// The keys repeat the column names of download_history, but nothing ties the two together; a new
// column has to be added here by hand.
JsonText to_json(const DownloadHistoryEntry& e) {
  JsonWriter w;
  w.begin_object()
      .field("id", e.id)
      .field("filename", e.filename)
      .field("url", e.url)
      .field("size_bytes", e.size_bytes)
      .field("duration_secs", e.duration_secs)
      .field("avg_speed_bps", e.avg_speed_bps)
      .field("connections", e.connections)
      .field("est_time_saved_secs", e.est_time_saved_secs)
      .field("completed_at", e.completed_at)
      .field("dest_path", e.dest_path)
      .end_object();
  return w.take();
}

// Unlike a task's, absent fields are left out altogether. A declined probe that sets only its
// reason becomes {"status":"decline","reason":"..."}, so a reader must test whether a key exists.
JsonText to_json(const UrlProbeResult& r) {
  JsonWriter w;
  w.begin_object().field("status", r.status);
  if (r.reason) w.field("reason", *r.reason);
  if (r.content_length) w.field("content_length", *r.content_length);
  if (r.filename) w.field("filename", *r.filename);
  if (r.connections) w.field("connections", *r.connections);
  w.end_object();
  return w.take();
}

}  // namespace brolt
