#include "desktop/core/usage/usage_db_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/files.h"
#include "common/shared_db.h"
#include "common/usage_schema.h"
#include "common/uuid.h"
#include "desktop/core/usage/usage_db_access.h"

namespace brolt {

Result<bool> holds_usage_tables(Db& db) {
  auto n = db.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'usage_events';");
  if (!n) return fail(n.error());
  return *n > 0;
}

void create_usage_db_file(const SharedDbPlace& place) {
  // A service starting meanwhile removes what looks like a copy's leftover,
  // this fresh file too, even before it is checked: then it is made again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    struct stat st {};
    if (::fstatat(place.fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
    const std::string fresh = place.with(".new-" + new_uuid_v4_hex());
    auto fd = open_shared_file_at(place.fd(), place.shown_name(fresh), O_RDWR | O_CREAT | O_EXCL, 0664);
    if (!fd) {
      if (fd.error().code != EEXIST) (void)::unlinkat(place.fd(), fresh.c_str(), 0);  // made, then refused
      continue;
    }
    ::close(*fd);
    if (::renameat2(place.fd(), fresh.c_str(), place.fd(), place.name.c_str(), RENAME_NOREPLACE) == 0) return;
    (void)::unlinkat(place.fd(), fresh.c_str(), 0);
  }
}

Status lay_down_usage_tables(Db& db) {
  auto holds = holds_usage_tables(db);
  if (!holds) return fail(holds.error());
  if (*holds && db.has_column("speed_test_results", "source")) return {};
  if (auto damage = db.find_damage()) return fail(*damage);
  // WAL before the first transaction, as the service keeps the file: the
  // service's own switch could otherwise meet this write in rollback mode.
  if (auto mode = switch_to_wal(db, std::chrono::milliseconds(kDesktopDbBusyMs)); !mode) return fail(mode.error());
  auto tx = Transaction::begin(db, /*immediate=*/true);
  if (!tx) return fail(tx.error());
  if (auto st = db.exec(kUsageSchemaSql); !st) return st;
  if (!db.has_column("speed_test_results", "source"))
    if (auto st = db.exec(kSpeedSourceColumnSql); !st) return st;
  return tx->commit();
}

Result<Db> empty_usage_db() {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db) return db;
  if (auto st = db->exec(kUsageSchemaSql); !st) return fail(st.error());
  if (auto st = db->exec(kSpeedSourceColumnSql); !st) return fail(st.error());
  return db;
}

}  // namespace brolt
