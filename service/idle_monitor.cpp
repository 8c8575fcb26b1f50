/*
 * Turns byte counts into a verdict on whether the connection is idle. Traffic events collect in a
 * window that is cut to the last 60 seconds when a status is asked for, while finished throughput
 * samples go into a bounded deque and, by a separate call, into the database that refills the
 * deque after a restart. The status compares the window's rate with half the 25th percentile of
 * the deque, and only once the deque is full. Nothing here takes a lock itself.
 */
#include "service/idle_monitor.h"
#include "common/text.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/process_info.h"

namespace brolt {
namespace {

constexpr auto kMergeWindow = std::chrono::milliseconds(250);
constexpr auto kCurrentSpan = std::chrono::seconds(60);
// With one sample a minute this keeps up to 2880 rows, twice the 1440 a load reads, so gaps in the
// recording still leave enough for a full baseline.
constexpr int64_t kSampleKeepSeconds = 172'800;

// Folds only A to Z, whatever the locale; other bytes, such as those of UTF-8 letters, must match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The monitor keeps a pointer to the clock, so the clock must outlive it.
IdleMonitor new_idle_monitor(Clock& clock, std::optional<std::string> own_exe_name) {
  IdleMonitor m;
  m.clock = &clock;
  m.own_exe_name = own_exe_name ? *own_exe_name : own_image_name();
  m.window.reserve(2048);
  m.started_at = clock.mono();
  return m;
}

Result<size_t> load_throughput_baseline(IdleMonitor& monitor, Db& db) {
  if (auto st =
          db.exec("CREATE TABLE IF NOT EXISTS throughput_samples (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "throughput_kbps REAL NOT NULL, recorded_at INTEGER NOT NULL);"
                  "CREATE INDEX IF NOT EXISTS idx_throughput_samples_recorded_at ON throughput_samples(recorded_at);");
      !st)
    return fail(st.error());

  // The inner query picks the newest rows and the outer one turns them oldest first, the order
  // push_throughput_sample relies on when it drops from the front.
  auto stmt = db.prepare(
      "SELECT throughput_kbps FROM (SELECT throughput_kbps, recorded_at FROM throughput_samples "
      "ORDER BY recorded_at DESC LIMIT ?1) ORDER BY recorded_at ASC;");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, static_cast<int64_t>(kIdleSampleCapacity));

  // Cleared only after the statement is ready: an earlier failure leaves the samples already held
  // as they were.
  monitor.samples.clear();
  while (true) {
    auto row = stmt->step();
    // A baseline cut short at a damaged page would read as a quieter (or
    // busier) day than it was: none is kept, as at a cold start.
    if (!row) {
      monitor.samples.clear();
      return fail(row.error());
    }
    if (!*row) break;
    int type = sqlite3_column_type(stmt->raw(), 0);
    // SQLite would convert a NULL or non-numeric text to 0, which would pull the percentile down.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) continue;
    monitor.samples.push_back(stmt->col_double(0));
  }
  return monitor.samples.size();
}

void record_idle_bytes(IdleMonitor& monitor, uint64_t bytes, std::string_view process_name) {
  if (bytes == 0) return;
  if (ascii_iequal(process_name, monitor.own_exe_name)) return;
  std::string lower = ascii_lower(process_name);
  if (lower.starts_with("brolt-service") || lower.starts_with("speedtest-spike")) return;

  MonoTime now = monitor.clock->mono();
  // Merging keeps the entry's first time, so steady traffic cannot stretch one entry for ever.
  // With events at 0, 200 and 300 ms, the second joins the first, but the third is 300 ms from the
  // entry's start and opens a new one.
  if (!monitor.window.empty() && now - monitor.window.back().at < kMergeWindow) {
    monitor.window.back().bytes += bytes;
    return;
  }
  monitor.window.push_back({now, bytes});
}

void record_interface_bytes(IdleMonitor& monitor, uint64_t bytes) {
  record_idle_bytes(monitor, bytes, "Network");
  monitor.interface_bytes_since_flush += bytes;
}

uint64_t take_interface_bytes(IdleMonitor& monitor) { return std::exchange(monitor.interface_bytes_since_flush, 0); }

void push_throughput_sample(IdleMonitor& monitor, double kbps) {
  while (monitor.samples.size() >= kIdleSampleCapacity) monitor.samples.pop_front();
  monitor.samples.push_back(kbps);
}

Status persist_throughput_sample(Db& db, double kbps, int64_t now_unix) {
  auto insert = db.prepare("INSERT INTO throughput_samples (throughput_kbps, recorded_at) VALUES (?1, ?2);");
  if (!insert) return fail(insert.error());
  insert->bind_all(kbps, now_unix);
  if (auto st = insert->run(); !st) return fail(st.error());

  // Pruning is best effort: the sample is already stored, and surplus old rows do not change what
  // a load picks.
  if (auto del = db.prepare("DELETE FROM throughput_samples WHERE recorded_at < ?1;")) {
    del->bind(1, now_unix - kSampleKeepSeconds);
    (void)del->run();
  }
  return {};
}

std::optional<double> throughput_p25(const IdleMonitor& monitor) {
  if (monitor.samples.empty()) return std::nullopt;
  std::vector<double> sorted(monitor.samples.begin(), monitor.samples.end());
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  // Interpolates between the two nearest ranks. For 10, 20, 30 and 40 the rank is 0.75, so the
  // result is 10 + 10 * 0.75 = 17.5. A single sample gives itself, as upper is capped at index 0.
  const double rank = static_cast<double>(n - 1) * 0.25;
  const size_t lower = static_cast<size_t>(std::floor(rank));
  const size_t upper = std::min(lower + 1, n - 1);
  return sorted[lower] + (sorted[upper] - sorted[lower]) * (rank - static_cast<double>(lower));
}

IdleStatus idle_status(IdleMonitor& monitor) {
  const MonoTime now = monitor.clock->mono();
  const MonoTime cutoff = now - kCurrentSpan;
  std::erase_if(monitor.window, [&](const IdleWindowEntry& e) { return e.at < cutoff; });

  uint64_t bytes = 0;
  for (const auto& e : monitor.window) bytes += e.bytes;
  double span = std::chrono::duration<double>(now - monitor.started_at).count();
  // A monitor that has run for 10 seconds divides by 10, not 60, so its rate is not understated;
  // the lower bound avoids dividing by almost nothing right after the start.
  span = std::clamp(span, 1.0, 60.0);

  IdleStatus status;
  status.current_kbps = static_cast<double>(bytes) / 1024.0 / span;
  if (monitor.samples.size() < kIdleSampleCapacity) {
    status.state = IdleState::ColdStart;
    status.samples = monitor.samples.size();
    status.required = kIdleSampleCapacity;
    return status;
  }
  status.p25_kbps = throughput_p25(monitor).value_or(0.0);
  status.threshold_kbps = 0.5 * status.p25_kbps;
  // The comparison is strict: with a P25 of 0 the threshold is 0 and even a silent line counts as
  // busy.
  status.state = status.current_kbps < status.threshold_kbps ? IdleState::Idle : IdleState::Busy;
  return status;
}

std::string idle_status_log_line(const IdleStatus& s) {
  switch (s.state) {
    case IdleState::ColdStart:
      return fmt::format(
          "[IDLE MONITOR] Network status: busy (cold-start) | Current: {:.2f} KB/s (collected {}/{} 60s samples - "
          "fail-safe)",
          s.current_kbps, s.samples, s.required);
    case IdleState::Busy:
      return fmt::format(
          "[IDLE MONITOR] Network status: busy | Current: {:.2f} KB/s (P25: {:.2f} KB/s, threshold: "
          "{:.2f} KB/s)",
          s.current_kbps, s.p25_kbps, s.threshold_kbps);
    case IdleState::Idle:
      return fmt::format(
          "[IDLE MONITOR] Network status: IDLE | Current: {:.2f} KB/s (P25: {:.2f} KB/s, threshold: "
          "{:.2f} KB/s)",
          s.current_kbps, s.p25_kbps, s.threshold_kbps);
  }
  return {};
}

}  // namespace brolt
