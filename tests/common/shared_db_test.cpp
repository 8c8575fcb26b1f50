// A shared database reached through the folder its walk held: a folder
// swapped on the path afterwards leads no later step, and no open of SQLite's
// own, anywhere new; a log removed under a connection is noticed, and no
// frame is written past the end of the file now at the log's name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "common/files.h"
#include "common/safe_folder.h"
#include "common/shared_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

struct Listing {
  std::vector<std::tuple<std::string, mode_t, off_t, int64_t>> entries;  // name, mode, size, mtime
  bool operator==(const Listing&) const = default;
};

Listing list(const fs::path& dir) {
  Listing l;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    l.entries.emplace_back(e.path().filename().string(), st.st_mode, st.st_size,
                           int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
  }
  std::sort(l.entries.begin(), l.entries.end());
  return l;
}

int64_t count_rows(const fs::path& db) {
  auto c = Db::open(db, SQLITE_OPEN_READONLY);
  if (!c) return -1;
  return c->query_int64("SELECT COUNT(*) FROM t").value_or(-1);
}

void make_db(const fs::path& path, int rows) {
  auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(
      db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); CREATE TABLE other(x); INSERT INTO other VALUES(0);"));
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(db->exec("INSERT INTO t VALUES(1)"));
}

// The folder swapped for another one (as a member's exchange, or root's own
// link, would) between the walk and every later step.
TEST(SharedDb, EveryStepAfterTheWalkStaysInTheFolderItReached) {
  test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  fs::create_directories(top / "data");
  fs::create_directories(top / "vault");
  make_db(top / "vault/usage.db", 3);
  test::write_text(top / "vault/config.json", "{}");
  const Listing vault = list(top / "vault");

  std::optional<DataFolderPin> pin(std::in_place, top / "data");
  ASSERT_TRUE(pin->walked()) << pin->walked().error();
  auto place = reach_shared_db(top / "data/usage.db");
  ASSERT_TRUE(place) << place.error();
  // The file is made, then the connection opened, before any of its own
  // files (log, index) exist.
  {
    auto fd = open_shared_file_at(place->fd(), place->shown, O_RDWR | O_CREAT | O_EXCL, 0664);
    ASSERT_TRUE(fd);
    ::close(*fd);
  }
  auto db = open_shared_db(*place, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db) << db.error();

  fs::rename(top / "data", top / "walked");
  fs::create_directory_symlink("vault", top / "data");

  // SQLite's first statements make the log and the index, and commit.
  ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(7);"));
  // Later steps by the path go from the pin, not through the new link.
  ASSERT_TRUE(write_file_atomic(top / "data/config.json", "{\"walked\":1}"));
  auto again = open_shared_db(top / "data/usage.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->query_int64("SELECT COUNT(*) FROM t").value_or(-1), 1);

  EXPECT_EQ(list(top / "vault"), vault);
  EXPECT_EQ(count_rows(top / "vault/usage.db"), 3);
  EXPECT_TRUE(fs::exists(top / "walked/usage.db-wal"));
  EXPECT_TRUE(fs::exists(top / "walked/usage.db-shm"));
  EXPECT_EQ(test::read_text(top / "walked/config.json"), "{\"walked\":1}");

  // A link in it cannot lead the walk back out past the pin, and without
  // the pin the path is walked afresh (root's own link is followed).
  fs::create_directory_symlink("..", top / "walked/up");
  EXPECT_FALSE(open_safe_folder(top / "data/up"));
  auto out = open_safe_folder(top / "data");
  ASSERT_TRUE(out);
  struct stat held {
  }, walked{};
  ASSERT_EQ(::fstat(out->fd(), &held), 0);
  ASSERT_EQ(::stat((top / "walked").c_str(), &walked), 0);
  EXPECT_EQ(held.st_ino, walked.st_ino);
  pin.reset();
  auto fresh = open_safe_folder(top / "data");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->path(), top / "vault");
}

TEST(SharedDb, ALogRemovedUnderAConnectionIsNoticedAndNoFramePassesTheNewLogsEnd) {
  test::TempDir tmp;
  const fs::path path = tmp / "usage.db";
  make_db(path, 0);
  auto writer = open_shared_db(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->exec("PRAGMA wal_autocheckpoint=0; PRAGMA wal_checkpoint(TRUNCATE);"));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(writer->exec("INSERT INTO t VALUES(2)"));
  EXPECT_FALSE(shared_db_log_moved(*writer));

  ASSERT_EQ(::unlink((tmp / "usage.db-wal").c_str()), 0);
  EXPECT_TRUE(shared_db_log_moved(*writer));
  // Its commits are refused: they would go into a log no other connection reads.
  EXPECT_FALSE(writer->exec("INSERT INTO t VALUES(3)"));
  EXPECT_TRUE(commit_refused_for_names(*writer));

  // A connection opened now meets an index that describes frames its new,
  // empty log lacks; a write of pages that are not in the log would append
  // past that log's end, and fails.
  auto late = open_shared_db(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(late) << late.error();
  EXPECT_FALSE(late->exec("INSERT INTO other VALUES(1)"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "usage.db-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  // The first connection still reads every row it committed.
  EXPECT_EQ(writer->query_int64("SELECT COUNT(*) FROM t").value_or(-1), 50);
}

// Damage a connection finds, by any of its ways (a statement's error, a
// check's finding, a check of the program's own), leaves the service's mark
// beside the file once per connection: made through the walked folder,
// never past a link planted at its name, and not for a file that is no
// longer the one at the name.
TEST(SharedDb, DamageAConnectionFindsLeavesTheMarkOncePastNoLink) {
  test::TempDir dir;
  const fs::path path = dir / "usage.db";
  make_db(path, 2000);
  {
    auto db = Db::open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  const fs::path mark = fs::path(path.string() + kDamageMarkSuffix);
  const auto there = [&] {
    std::error_code ec;
    return fs::exists(fs::symlink_status(mark, ec));
  };
  auto place = reach_shared_db(path);
  ASSERT_TRUE(place) << place.error();
  const auto open = [&] {
    auto db = open_shared_db(*place, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(db) << db.error();
    if (!db) return Db();
    mark_damage_when_seen(*db, *place);
    return std::move(*db);
  };
  {
    // Sound: a full read leaves none.
    Db db = open();
    ASSERT_TRUE(db.query_int64("SELECT COUNT(*) FROM t"));
    EXPECT_FALSE(db.find_damage_in("t"));
    EXPECT_FALSE(there());
  }
  // The table's root page, all but its type byte, as a disk would leave it.
  int64_t root = 0;
  {
    Db db = open();
    root = *db.query_int64("SELECT rootpage FROM sqlite_schema WHERE name = 't'");
  }
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((root - 1) * 4096 + 1);
    f.write(std::string(4095, '\xAB').data(), 4095);
    ASSERT_TRUE(f.good());
  }
  const std::vector<std::pair<const char*, std::function<void(Db&)>>> ways = {
      {"a statement", [](Db& db) { EXPECT_FALSE(db.query_int64("SELECT SUM(x) FROM t")); }},
      {"a check", [](Db& db) { EXPECT_TRUE(db.find_damage_in("t")); }},
      {"the program's own check", [](Db& db) { db.found_damage("rows out of order"); }},
  };
  for (const auto& [way, find] : ways) {
    SCOPED_TRACE(way);
    Db db = open();
    find(db);
    ASSERT_TRUE(db.damaged());
    struct stat st {};
    ASSERT_EQ(::lstat(mark.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // Once per connection.
    fs::remove(mark);
    for (const auto& [other, again] : ways) again(db);
    EXPECT_FALSE(there());
  }
  // A member's link at the name: left as it is, never followed.
  const fs::path target = dir / "target";
  fs::create_symlink(target, mark);
  {
    Db db = open();
    db.found_damage("rows out of order");
  }
  EXPECT_TRUE(fs::is_symlink(mark));
  EXPECT_FALSE(fs::exists(target));
  fs::remove(mark);
  // A file moved aside under the connection is no news.
  {
    Db db = open();
    fs::rename(path, dir / "usage.db.corrupt-1");
    db.found_damage("rows out of order");
  }
  EXPECT_FALSE(there());
}

}  // namespace
}  // namespace brolt
