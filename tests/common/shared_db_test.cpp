// A shared database reached through the folder its walk held: a folder
// swapped on the path afterwards leads no later step, and no open of SQLite's
// own, anywhere new; a log removed under a connection is noticed, and no
// frame is written past the end of the file now at the log's name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace brolt
