/*
 * Provides a large usage database for tests, ways to damage copies of it, and the totals a query
 * should still give afterwards. The file is built once under a lock and then shared by the test
 * programs beside it, so tests work on copies. UsageTruth reads an undamaged file and leaves out
 * the ids of lost rows, which gives the expected sums.
 */
#include "tests/support/big_usage_db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench/usage_db_fill.h"
#include "common/sqlite.h"
#include "tests/support/damaged_db.h"

namespace brolt::test {
namespace {

// Sun 2025-06-15 15:06:40 UTC.
constexpr int64_t kNow = 1'750'000'000;
constexpr int64_t kSpan = 180 * 86400;
// About 12 MiB of usage rows with the service's indexes, in a file of more
// than 64 MiB: the rest is free pages, as the retention leaves them.
constexpr int64_t kRows = 120'000;
constexpr int64_t kFreeBytes = 60ll << 20;

// Renamed whenever what it holds changes, so an older build's file is not taken.
constexpr const char* kName = "big_usage_v4.db";

// Beside the running program, so programs in one folder share the fixture; the temp folder serves
// if the link cannot be read.
fs::path fixtures_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::temp_directory_path() : exe.parent_path()) / "test-fixtures";
}

// The test programs of one build run side by side: one makes the file, under
// a lock, in a folder of its own, and renames it into place.
fs::path make_once(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path file = folder / kName;
  const int lock = ::open((folder / "big_usage.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + folder.string());
  // Checked under the lock: a program that had to wait finds the finished file and skips the work.
  if (!fs::exists(file)) {
    const fs::path making = folder / ("making-" + std::to_string(::getpid()));
    // An earlier process with the same pid may have died here and left a partial folder.
    fs::remove_all(making);
    const fs::path made = bench::make_usage_db(making / "usage.db", [](Stmt& insert, Db& db) -> long long {
      for (int64_t i = 0; i < kRows; ++i) {
        insert.reset();
        // Times run from kNow - kSpan to exactly kNow, about 129.6 s apart. Multiplying before
        // dividing keeps the fraction; whole steps of 129 s would end 72129 s early.
        insert.bind_all("program_" + std::to_string(i % 25) + ".exe", int64_t{1000} + i % 977,
                        int64_t{50'000} + i % 9973, kNow - kSpan + i * kSpan / (kRows - 1));
        if (!insert.run()) throw std::runtime_error("cannot fill the big usage.db");
      }
      // Inserts 3840 blobs of 16 KiB, 60 MiB in all. Dropping the table turns their pages into
      // free ones inside the file.
      if (!db.exec("CREATE TABLE freed (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                   "WHERE i < " +
                   std::to_string(kFreeBytes / 16384) +
                   ") INSERT INTO freed SELECT zeroblob(16384) FROM n; DROP TABLE freed;"))
        throw std::runtime_error("cannot grow the big usage.db");
      return kRows;
    });
    if (fs::file_size(made) <= kWholeCheckMaxBytes) throw std::runtime_error("the big usage.db is not big enough");
    // Comes after the size check and stays within one folder, so the final name never shows a
    // half-made file.
    fs::rename(made, file);
    fs::remove_all(making);
  }
  ::close(lock);
  return file;
}

}  // namespace

const BigUsageDb& big_usage_db() {
  static const BigUsageDb made{make_once(fixtures_folder()), kNow, kNow - kSpan, kRows, 1};
  return made;
}

// Gives a test its own file to damage, replacing one already there; the shared one stays whole.
void copy_big_usage_db(const fs::path& to) {
  const BigUsageDb& big = big_usage_db();
  fs::create_directories(to.parent_path());
  fs::copy_file(big.file, to, fs::copy_options::overwrite_existing);
}

const std::vector<UsageDamage>& usage_damages() {
  static const std::vector<UsageDamage> all = {
      {"random bytes under the leaf's header that read as the end of the rows",
       [](const fs::path& p, double at) { return damage_leaf_read_as_end(p, "usage_events", at); }},
      {"a zeroed leaf",
       [](const fs::path& p, double at) { return damage_table_page(p, "usage_events", at, PageDamage::Zeroed); }},
      {"a torn write: another leaf's sectors after the first",
       [](const fs::path& p, double at) { return damage_table_page(p, "usage_events", at, PageDamage::TornWrite); }},
  };
  return all;
}

UsageTruth::UsageTruth(const fs::path& whole, const std::vector<int64_t>& lost) {
  auto db = Db::open(whole, SQLITE_OPEN_READONLY);
  if (!db) throw std::runtime_error(db.error());
  db_ = std::move(*db);
  std::string list;
  for (int64_t id : lost) list += (list.empty() ? "" : ",") + std::to_string(id);
  // Lost ids 3 and 7 give "id NOT IN (3,7)". With none lost the list is 0, which excludes no row
  // as long as ids start at 1, and the condition can still follow an AND.
  kept_ = fmt::format("id NOT IN ({})", list.empty() ? "0" : list);
}

// The start is inclusive. SUM over no rows is NULL, which COALESCE turns into 0.
uint64_t UsageTruth::since(int64_t start) {
  auto sum = db_.query_int64(fmt::format(
      "SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events WHERE recorded_at >= {} AND {}", start,
      kept_));
  if (!sum) throw std::runtime_error(sum.error());
  return static_cast<uint64_t>(*sum);
}

// Days are UTC dates, in ascending order; a day without kept rows is absent rather than zero.
std::vector<std::pair<std::string, uint64_t>> UsageTruth::days_since(int64_t start) {
  auto st = db_.prepare(
      fmt::format("SELECT strftime('%Y-%m-%d', recorded_at, 'unixepoch') AS d, SUM(bytes_sent + bytes_received) "
                  "FROM usage_events WHERE recorded_at >= {} AND {} GROUP BY d ORDER BY d",
                  start, kept_));
  if (!st) throw std::runtime_error(st.error());
  std::vector<std::pair<std::string, uint64_t>> out;
  while (st->step().value_or(false)) out.emplace_back(st->col_text(0), static_cast<uint64_t>(st->col_int64(1)));
  return out;
}

}  // namespace brolt::test
