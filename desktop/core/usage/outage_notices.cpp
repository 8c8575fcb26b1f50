/*
 * Reads the outage notice from outage_reports_history and writes its dismissal back to the same
 * table. Reading uses a read-only connection and turns a failure into "no notice", while
 * dismissing uses a writable one and returns the error text. The two meet in the dismissed column:
 * once it is 1 the query passes that row over, and an older report still in the window can take
 * its place.
 */
#include "desktop/core/usage/outage_notices.h"

#include "common/paths.h"
#include "desktop/core/usage/usage_db_access.h"

namespace brolt {

std::optional<OutageNotification> load_latest_outage_notification(int64_t now_unix) {
  auto db = open_usage_db_readonly();
  if (!db) return std::nullopt;
  auto st = db->prepare(
      "SELECT id, device_id, isp, city, district, issue_type, reported_at, response_status, dismissed "
      "FROM outage_reports_history WHERE reported_at >= ?1 AND dismissed = 0 "
      "ORDER BY reported_at DESC LIMIT 1;");
  if (!st) return std::nullopt;
  // A negative clock counts as 0. At 10000 the bound is 2800, and a report stamped exactly 2800
  // still shows.
  st->bind(1, (now_unix < 0 ? 0 : now_unix) - kOutageNoticeSeconds);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto type = [&](int i) { return sqlite3_column_type(st->raw(), i); };
  auto opt_text_ok = [&](int i) { return type(i) == SQLITE_TEXT || type(i) == SQLITE_NULL; };
  // SQLite may store another type than the column declares, and a read would convert it silently.
  // The types are checked before the reads, since they are undefined after a conversion. One
  // mismatch means no notice: LIMIT 1 leaves no older row to try.
  if (type(0) != SQLITE_INTEGER || type(1) != SQLITE_TEXT || !opt_text_ok(2) || !opt_text_ok(3) || !opt_text_ok(4) ||
      type(5) != SQLITE_TEXT || type(6) != SQLITE_INTEGER || type(7) != SQLITE_TEXT || type(8) != SQLITE_INTEGER)
    return std::nullopt;
  OutageNotification n;
  n.id = st->col_int64(0);
  n.device_id = st->col_text(1);
  n.isp = st->col_opt_text(2);
  n.city = st->col_opt_text(3);
  n.district = st->col_opt_text(4);
  n.issue_type = st->col_text(5);
  n.reported_at = st->col_int64(6);
  n.response_status = st->col_text(7);
  n.dismissed = st->col_int64(8) != 0;
  n.message = kOutageNoticeMessage;
  return n;
}

OutageDetectorStatus outage_detector_status(std::string device_id, int64_t now_unix) {
  return OutageDetectorStatus{std::move(device_id), load_latest_outage_notification(now_unix)};
}

Status dismiss_outage(int64_t notification_id) {
  // Comes first because the writable open would create the file.
  if (!usage_db_exists()) return {};
  auto db = open_usage_db_readwrite();
  if (!db) return fail("Failed to open DB for dismissal: " + db.error());
  // A damaged file is the service's to move aside, as it was.
  if (auto damage = db->find_damage()) return fail("Failed to open DB for dismissal: " + *damage);
  auto st = db->prepare("UPDATE outage_reports_history SET dismissed = 1 WHERE id = ?1;");
  if (!st) return fail("Failed to update outage dismissal: " + st.error());
  st->bind(1, notification_id);
  if (auto r = st->run(); !r) return fail("Failed to update outage dismissal: " + r.error());
  return {};
}

}  // namespace brolt
