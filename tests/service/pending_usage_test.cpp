// Usage the final flush could not write: kept in the service's own folder and
// merged at the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/service_log.h"
#include "platform/testing/fake_traffic_capture.h"
#include "service/pending_usage.h"
#include "service/usage_capture.h"
#include "service/usage_db.h"
#include "tests/support/test_env.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

const std::string kToken(32, 'a');

// A valid first line, so that a case built on it can be refused only for the row that follows.
std::string header() { return "brolt-pending-usage 1 " + kToken + "\n"; }

// The extremes a row must carry: a name with a line break, the largest 64-bit count, a negative
// time, and a name with a byte that is not UTF-8 and a zero byte. That last name is built with its
// length, 3, because a plain literal would end at the zero.
TEST(PendingUsageFormatTest, AnyProcessNameSurvivesTheRoundTrip) {
  PendingUsage p{kToken,
                 {{"firefox", 1, 2, 1'760'000'000},
                  {"two words\nand a line", 0, 18'446'744'073'709'551'615u, -5},
                  {std::string("\xff\x00z", 3), 7, 0, 0}}};
  auto back = decode_pending_usage(encode_pending_usage(p));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->token, kToken);
  EXPECT_EQ(back->rows, p.rows);
}

// A row is three numbers, the name's length in bytes, then the name and a line end. Numbers have a
// single accepted spelling, so a plus sign or a leading zero is refused. The length must fit
// exactly: 9 for a one-letter name runs past the end, and 1 for "ab" leaves a byte over. In the
// 5000-byte case the length is right, so the size limit alone refuses it.
TEST(PendingUsageFormatTest, AnythingButWhatTheWriterWritesIsRefused) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"another header", "brolt-pending-usage 2 " + kToken + "\n"},
      {"short token", "brolt-pending-usage 1 abc\n"},
      {"token not hex", "brolt-pending-usage 1 " + std::string(32, 'G') + "\n"},
      {"negative count", header() + "1 -2 3 1 a\n"},
      {"plus sign", header() + "1 +2 3 1 a\n"},
      {"leading zero", header() + "1 02 3 1 a\n"},
      {"count past 64 bits", header() + "1 18446744073709551616 3 1 a\n"},
      {"empty name", header() + "1 2 3 0 \n"},
      {"name past the end", header() + "1 2 3 9 a\n"},
      {"name longer than allowed", header() + "1 2 3 5000 " + std::string(5000, 'x') + "\n"},
      {"no line end", header() + "1 2 3 1 a"},
      {"junk after the name", header() + "1 2 3 1 ab\n"},
      {"missing field", header() + "1 2 1 a\n"},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(decode_pending_usage(text)) << what;
}

class PendingUsageTest : public test::UsageDbTest {
 protected:
  void SetUp() override {
    // The base has to set up first, because the database is made from what it prepares.
    UsageDbTest::SetUp();
    db = make_db();
  }
  void TearDown() override { set_service_log_echo(true); }

  // Sums both directions. The aggregate gives one row even when nothing matches, and COALESCE
  // turns its null into 0, so a missing process and one with zero bytes look the same here.
  int64_t bytes_of(const std::string& name) {
    auto st =
        db.prepare("SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events WHERE process_name = ?1");
    st->bind(1, name);
    EXPECT_TRUE(*st->step());
    return st->col_int64(0);
  }

  fs::path path = pending_usage_path();
  Db db;
};

TEST_F(PendingUsageTest, KeptUsageIsMergedOnceWithTheTimeOfTheStop) {
  // The idle entry has no bytes and is not kept, which is why the merge below counts 3 rows: curl
  // twice and ssh once. Curl adds up to 100 + 900 + 1 + 2 = 1003, and each row keeps the time of
  // its own stop.
  ASSERT_TRUE(keep_pending_usage(path, {{"curl", {100, 900}}, {"idle", {0, 0}}}, 1'760'000'000));
  // A second failed stop before any start adds to the file.
  ASSERT_TRUE(keep_pending_usage(path, {{"curl", {1, 2}}, {"ssh", {5, 0}}}, 1'760'000'100));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Read before the merge, which removes the file; the same text, token included, is put back
  // further down.
  const std::string kept = test::read_text(path);
  auto merged = merge_pending_usage(db, path);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, 3);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(bytes_of("curl"), 1003);
  EXPECT_EQ(bytes_of("ssh"), 5);
  EXPECT_EQ(bytes_of("idle"), 0);
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM usage_events WHERE recorded_at = 1760000100"), 2);

  // The file back after a merge that committed (a crash before the removal):
  // recognised, not counted twice.
  test::write_text(path, kept);
  // Gives the rewritten file the mode that the writer's own file had above.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  merged = merge_pending_usage(db, path);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(bytes_of("curl"), 1003);

  // Nothing kept: nothing to do.
  EXPECT_EQ(merge_pending_usage(db, path), 0);
}

TEST_F(PendingUsageTest, ALockedDatabaseKeepsTheFileForTheNextTry) {
  ASSERT_TRUE(keep_pending_usage(path, {{"curl", {100, 900}}}, 1'760'000'000));
  auto other = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  // Takes the write lock at once without writing anything, so the merge on the other connection
  // can't write until the COMMIT.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  // Keeps the wait for the lock to about 50 ms, so the expected failure comes quickly.
  ASSERT_TRUE(db.busy_timeout(50));
  EXPECT_FALSE(merge_pending_usage(db, path));
  EXPECT_TRUE(fs::exists(path));
  ASSERT_TRUE(other->exec("COMMIT"));
  // The same connection succeeds as soon as the lock is gone, so the failed try must not leave a
  // transaction open on it.
  EXPECT_EQ(merge_pending_usage(db, path), 1);
  EXPECT_EQ(bytes_of("curl"), 1000);
}

TEST_F(PendingUsageTest, AFileThatIsNotOursIsNeverMerged) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::chmod(path.parent_path().c_str(), 0700), 0);
  const std::string rows = "brolt-pending-usage 1 " + kToken + "\n1 2 3 1 x\n";

  // A link to a file with valid content: not followed, put out of the way.
  const fs::path target = data_.dir() / "elsewhere";
  test::write_text(target, rows);
  fs::create_symlink(target, path);
  EXPECT_FALSE(merge_pending_usage(db, path));
  // Asks about the link itself; exists would follow it and answer for the target, which has to
  // survive.
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(fs::exists(target));

  // Damaged content: refused and moved aside, so the next stop can keep again.
  test::write_text(path, "brolt-pending-usage 1 " + kToken + "\n1 2 3 9 x\n");
  auto merged = merge_pending_usage(db, path);
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().find("moved aside as pending_usage.bad-"), std::string::npos) << merged.error();
  EXPECT_FALSE(fs::exists(path));

  // A folder another account owns: not read, not touched.
  if (::geteuid() == 0) {
    // Changing the owner needs root. Root can also read the folder whatever its mode, so the
    // refusals below must come from a look at the owner and not from a failed open.
    test::write_text(path, rows);
    ASSERT_EQ(::chown(path.parent_path().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(merge_pending_usage(db, path));
    EXPECT_FALSE(keep_pending_usage(path, {{"curl", {1, 1}}}, 1));
    EXPECT_EQ(test::read_text(path), rows);
  }
  // Each file above names x with counts above zero, so a single merged row would show here.
  EXPECT_EQ(bytes_of("x"), 0);
}

// The final flush against a write lock held through the whole stop.
TEST_F(PendingUsageTest, AFinalFlushThatCannotWriteKeepsTheUsage) {
  FakeClock clock(1'760'000'000);
  FakeCaptureBackend backend;
  UsageCapture capture(clock);
  capture.start({&backend});
  ASSERT_TRUE(backend.emit({10, TrafficDirection::Receive, 5'000'000, 1, "curl"}));
  ASSERT_TRUE(backend.emit({11, TrafficDirection::Send, 700, 1, "ssh"}));

  auto other = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  // Held from before the shutdown until after it, so the final flush finds no moment in which it
  // could write.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  auto st = capture.shutdown(db, 100ms, path);
  ASSERT_FALSE(st);
  // The text stops before the process name, so the test does not depend on which of the two is
  // written first.
  EXPECT_NE(st.error().find("Final flush failed: Insert failed for "), std::string::npos) << st.error();
  EXPECT_NE(st.error().find("database is locked; 2 process usage records kept in " + path.string()), std::string::npos)
      << st.error();
  ASSERT_TRUE(other->exec("COMMIT"));

  auto merged = merge_pending_usage(db, path);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, 2);
  EXPECT_EQ(bytes_of("curl"), 5'000'000);
  EXPECT_EQ(bytes_of("ssh"), 700);
  // The merge is given no clock, so this time can only have come from the kept file.
  EXPECT_EQ(*db.query_int64("SELECT MIN(recorded_at) FROM usage_events"), 1'760'000'000);
}

TEST_F(PendingUsageTest, AFinalFlushThatWritesLeavesNothingBehind) {
  FakeClock clock(1'760'000'000);
  FakeCaptureBackend backend;
  UsageCapture capture(clock);
  capture.start({&backend});
  ASSERT_TRUE(backend.emit({10, TrafficDirection::Receive, 300, 1, "curl"}));
  // The bytes are found in the table without a merge, so the flush itself wrote them and no file
  // was needed.
  EXPECT_TRUE(capture.shutdown(db, 100ms, path));
  EXPECT_EQ(bytes_of("curl"), 300);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace brolt
