#include "desktop/core/quota/quota_alerts.h"
#include "common/byte_units.h"
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>

#include "common/paths.h"
#include "common/safe_folder.h"
#include "desktop/core/usage/usage_db_access.h"

namespace brolt {
namespace {

std::mutex g_alert_mutex;

bool mode_is_unmetered(const std::optional<std::string>& mode) {
  if (!mode) return false;
  std::string m = ascii_lower(trim_ascii(*mode));
  return m == "uncapped" || m == "unlimited" || m == "unmetered";
}

}  // namespace

std::string quota_alert_body(double percent, uint64_t used_bytes, uint64_t quota_bytes) {
  return fmt::format("You have reached {:.1f}% of your monthly data quota ({:.1f} GB / {:.1f} GB).", percent,
                     in_gib(used_bytes), in_gib(quota_bytes));
}

void check_quota_alerts(Notifier* notifier, const QuotaAlertInput& in) {
  if (in.quota_bytes == 0) return;
  if (mode_is_unmetered(in.broadband_mode)) return;
  if (!(in.percent >= 80.0)) return;

  std::lock_guard lock(g_alert_mutex);
  fs::path path = usage_db_path();
  // The data folder itself is the service's to make.
  if (path.has_parent_path()) (void)open_safe_folder(path.parent_path(), /*make_missing=*/true);
  auto db = open_usage_db_readwrite();
  if (!db) {
    std::cerr << "[QUOTA ALERT] Could not open DB for alert tracking: " << db.error() << std::endl;
    return;
  }
  // Read, decide and write under one write lock, the desktop's tables and
  // column included: nothing reaches the file before the check below.
  auto tx = Transaction::begin(*db, /*immediate=*/true);
  if (!tx) return;
  const auto schema_before = db->query_int64("PRAGMA schema_version;");
  (void)db->exec(kDataSavingsLedgerSql);
  (void)db->exec(kSpeedSourceColumnSql);
  (void)db->exec(kQuotaAlertHistorySql);
  bool notified_80 = false;
  bool notified_90 = false;
  if (auto st = db->prepare("SELECT notified_80, notified_90 FROM quota_alert_history WHERE cycle_start_ts = ?1;")) {
    st->bind(1, in.cycle_start);
    if (auto row = st->step(); row && *row) {
      notified_80 = st->col_int64(0) != 0;
      notified_90 = st->col_int64(1) != 0;
    }
  }

  int threshold = 0;
  if (in.percent >= 90.0 && !notified_90) {
    threshold = 90;
    notified_80 = notified_90 = true;
  } else if (in.percent >= 80.0 && !notified_80) {
    threshold = 80;
    notified_80 = true;
  }

  if (threshold != 0) {
    auto up = db->prepare(
        "INSERT INTO quota_alert_history (cycle_start_ts, notified_80, notified_90) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(cycle_start_ts) DO UPDATE SET notified_80 = excluded.notified_80, "
        "notified_90 = excluded.notified_90;");
    if (up) {
      up->bind_all(in.cycle_start, int64_t{notified_80 ? 1 : 0}, int64_t{notified_90 ? 1 : 0});
      (void)up->run();
    }
  }
  // Usually nothing to write: the tables are there and the threshold was
  // shown. A damaged file gets nothing; the service moves it aside.
  if (threshold == 0 && db->query_int64("PRAGMA schema_version;") == schema_before) return;
  if (db->damaged()) return;
  if (auto damage = db->find_damage()) {
    std::cerr << "[QUOTA ALERT] Could not open DB for alert tracking: " << *damage << std::endl;
    return;
  }
  // A failed commit leaves the threshold unrecorded; the next check fires it.
  if (!tx->commit()) return;
  if (threshold == 0) return;

  std::string body = quota_alert_body(in.percent, in.used_bytes, in.quota_bytes);
  std::cout << fmt::format("[QUOTA ALERT] Firing {}% OS notification: {}", threshold, body) << std::endl;
  if (notifier) {
    std::string title = threshold == 90 ? "Brolt Quota Warning (90%)" : "Brolt Quota Alert (80%)";
    if (auto st = notifier->show(title, body); !st)
      std::cerr << fmt::format("[QUOTA ALERT] Failed to show {}% notification: {}", threshold, st.error()) << std::endl;
  }
}

}  // namespace brolt
