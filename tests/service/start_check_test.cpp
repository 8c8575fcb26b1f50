// The loop's start looks for damage in usage.db without reading a page twice:
// the open reads only the pages every statement passes through, the first
// cycle sum what the plain statement reads, and the check after it the rest.
// Damage anywhere still sends the file aside before the start writes.
#include <gtest/gtest.h>
#include <signal.h>

#include <date/tz.h>
#include <fmt/format.h>

#include "common/billing_cycle.h"
#include "common/clock.h"
#include "common/loop_usage_sums.h"
#include "common/service_log.h"
#include "service/decision_engine.h"
#include "service/pending_usage.h"
#include "service/usage_db.h"
#include "service/usage_db_check.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_db.h"
#include "tests/support/desktop_answers.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDay = 86400;

// 30 days of `programs` programs' rows every `step` seconds up to `now`:
// by default about 1,000 pages, each b-tree with leaves enough to pick one
// inside; and one ping sample.
void fill(const fs::path& path, int64_t now, int64_t step = 900, int programs = 10) {
  auto db = open_usage_db(path);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("BEGIN"));
  auto st = db->prepare(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(st);
  for (int64_t at = now - 30 * kDay; at <= now; at += step)
    for (int p = 0; p < programs; p++) {
      st->reset();
      st->bind_all(fmt::format("program_{}.exe", p), 1000 + p, 5000 + at % 97, at);
      ASSERT_TRUE(st->run());
    }
  *st = Stmt();
  ASSERT_TRUE(db->exec("COMMIT"));
  ASSERT_TRUE(
      db->exec(fmt::format("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (20, 3, {})", now)));
}

int64_t pages_read(Db& db) {
  int now = 0, peak = 0;
  sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_MISS, &now, &peak, 0);
  return now;
}

// Pages the loop's open may read beside the statement's own: the schema and
// a path from the root of each of usage_events' four b-trees, a few pages
// each, most of which the sum reads first in any case.
constexpr int64_t kOpenPages = 16;

TEST(StartCheck, TheFirstSumReadsWhatThePlainStatementReadsAndTheCheckReadsTheRestOnce) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  const int64_t now = 1'750'000'000;
  const fs::path path = usage_db_fixed_path();
  fill(path, now);
  const int64_t cycle_start = now - 12 * kDay;

  int64_t statement = 0;
  {
    auto plain = Db::open(path, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(usage_since(*plain, cycle_start));
    statement = pages_read(*plain);
  }
  FakeClock clock(now);
  auto db = open_loop_usage_db(path, clock);
  ASSERT_TRUE(db) << db.error();
  const int64_t page_count = *db->query_int64("PRAGMA page_count");
  const int64_t before = pages_read(*db);
  LoopUsageSums sums;
  auto used = cycle_used_bytes(*db, CycleCount{cycle_start, 0}, &sums);
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(*used, *usage_since(*db, cycle_start));
  EXPECT_EQ(sums.summed_from(), cycle_start);
  const int64_t start = pages_read(*db);
  // The file is read whole only in the check below: a page count far past
  // the statement's means the open read it too.
  ASSERT_GT(page_count, 2 * statement) << "the rows outside the sum must be most of the file";
  EXPECT_LE(start, statement + kOpenPages) << "the open read " << before << " pages";

  EXPECT_EQ(find_damage_beside_sum(*db, sums.summed_from()), std::nullopt);
  const int64_t rest = pages_read(*db) - start;
  EXPECT_LE(start + rest, page_count + kOpenPages) << "a page read twice";
  EXPECT_GE(start + rest, page_count - 2) << "pages no check read";
  EXPECT_FALSE(db->damaged());
}

struct DamageCase {
  const char* where;
  const char* btree;
  double leaf;          // which of its leaves, in key order
  bool pending;         // usage kept at the last stop waits to be merged
  int64_t step = 3600;  // seconds between a program's rows
};

int64_t query(const fs::path& path, const std::string& sql) {
  auto db = Db::open(path, SQLITE_OPEN_READONLY);
  return db ? db->query_int64(sql).value_or(-1) : -1;
}

// A start of the real service's loop on a file with one leaf damaged, up to
// the end of its carrying; then the service's decision and the desktop's
// figures on the new file. The loop's first decision, before a row is
// carried, already reads what was used but the leaf's rows.
void start_on_damaged_file(const DamageCase& c) {
  test::DataDirFixture data;
  const fs::path dir = data.dir() / "data";
  const fs::path path = dir / "usage.db";
  fs::create_directories(dir);
  // A cycle that began about two weeks ago: half the rows lie before it.
  const unsigned reset_day = test::reset_day_away_from_today();
  test::write_text(dir / "config.json", fmt::format(R"({{"quota_bytes":10737418240,"reset_day":{}}})", reset_day));
  const int64_t now = real_clock().unix_secs();
  const int64_t cycle_start = billing_cycle_bounds(now, reset_day, date::locate_zone("UTC")).start.unix;
  // An hour's rows of four programs: about 2,900 rows, 20 leaves.
  fill(path, now, c.step, 4);
  const fs::path whole = data.dir() / "whole.db";
  fs::copy_file(path, whole);
  const int64_t rows = query(whole, "SELECT COUNT(*) FROM usage_events");
  const int64_t cycle_used = query(whole, fmt::format("SELECT SUM(bytes_sent + bytes_received) FROM usage_events "
                                                      "WHERE recorded_at >= {}",
                                                      cycle_start));
  // A leaf of the table loses its rows (random bytes over its cells); one of
  // an index loses none.
  int64_t lost = 0, lost_cycle = 0;
  if (std::string_view(c.btree) == "usage_events") {
    const auto ids = test::damage_table_page(path, c.btree, c.leaf, test::PageDamage::RandomCells);
    lost = static_cast<int64_t>(ids.size());
    std::string list;
    for (int64_t id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
    lost_cycle = query(whole, fmt::format("SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events "
                                          "WHERE recorded_at >= {} AND id IN ({})",
                                          cycle_start, list));
    ASSERT_GT(lost, 20);
  } else {
    int64_t cells = 0;
    ASSERT_GT(test::damage_leaf(path, c.btree, c.leaf, &cells), 1);
    ASSERT_GT(cells, 50);
  }
  if (c.pending) { ASSERT_TRUE(keep_pending_usage(pending_usage_path(), {{"kept.exe", {7, 9}}}, now)); }
  const std::string damaged = test::read_text(path);

  test::TempDir out;
  test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, {}, out.path());
  const auto log = [&] { return fs::exists(dir / "service.log") ? test::read_text(dir / "service.log") : ""; };
  ASSERT_TRUE(test::eventually(
      [&] { return log().find("[RETENTION]") != std::string::npos && log().find("] Carried ") != std::string::npos; },
      60s))
      << log();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(60s), 0);

  const std::string text = log();
  const size_t aside = text.find("usage.db cannot be used (");
  const size_t burst = text.find("[PING MONITOR] Starting initial latency");
  ASSERT_NE(aside, std::string::npos) << text;
  EXPECT_NE(text.find("moved aside as usage.db.corrupt-", aside), std::string::npos) << text;
  ASSERT_NE(burst, std::string::npos) << text;
  EXPECT_LT(aside, burst) << text;
  EXPECT_EQ(text.find("Initial decision engine run failed"), std::string::npos) << text;
  // The carrying starts before the first decision and goes on in the passes.
  const size_t carrying = text.find("Carrying the rows of usage.db.corrupt-");
  EXPECT_LT(carrying, burst) << text;
  const std::string first =
      fmt::format("] Quota Telemetry: used={} / quota=10.00 GB ",
                  format_bytes(static_cast<uint64_t>(cycle_used - lost_cycle + (c.pending ? 16 : 0))));
  EXPECT_EQ(text.find("] Quota Telemetry: used="), text.find(first)) << first << "\n" << text;

  std::string aside_name;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("usage.db.corrupt-") || name.ends_with("-wal") || name.ends_with("-shm")) continue;
    EXPECT_TRUE(aside_name.empty()) << "a second file set aside: " << name;
    aside_name = name;
    EXPECT_TRUE(test::read_text(e.path()) == damaged) << "the damaged file was not kept as found";
  }
  // Every row but the damaged leaf's, and the ping sample, carried as it was.
  const std::string carried = fmt::format("] Carried {} rows of {} into the new usage.db; {} could not be read.\n",
                                          rows - lost + 1, aside_name, lost);
  EXPECT_NE(text.find(carried, aside), std::string::npos) << carried << "\n" << text;
  {
    auto fresh = Db::open(path, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->attach(whole, "whole"));
    EXPECT_EQ(fresh
                  ->query_int64("SELECT COUNT(*) FROM usage_events JOIN whole.usage_events w "
                                "USING (id, process_name, bytes_sent, bytes_received, recorded_at)")
                  .value_or(-1),
              rows - lost);
    EXPECT_EQ(fresh->query_int64("SELECT COUNT(*) FROM usage_events WHERE process_name = 'kept.exe'").value_or(-1),
              c.pending ? 1 : 0);
    EXPECT_EQ(fresh->query_int64("SELECT COUNT(*) FROM ping_samples WHERE ping_ms = 20").value_or(-1), 1);
  }

  // What the cycle used: all of it, but what the damaged leaf held of it.
  const int64_t program_cycle =
      query(path, fmt::format("SELECT SUM(bytes_sent + bytes_received) FROM usage_events "
                              "WHERE substr(process_name, 1, 7) = 'program' AND recorded_at >= {}",
                              cycle_start));
  EXPECT_EQ(program_cycle, cycle_used - lost_cycle);
  const auto used = static_cast<uint64_t>(query(
      path,
      fmt::format("SELECT SUM(bytes_sent + bytes_received) FROM usage_events WHERE recorded_at >= {}", cycle_start)));
  // Beside them the kept usage, and whatever the machine's own traffic the
  // loop counted meanwhile.
  EXPECT_GE(used, static_cast<uint64_t>(program_cycle) + (c.pending ? 16 : 0));
  auto answers = test::desktop_answers(data, test::kQuotaAndTotals, real_clock().unix_secs());
  ASSERT_TRUE(answers.contains(1) && answers.contains(2));
  EXPECT_EQ(answers[1]["used_bytes"], used);
  EXPECT_EQ(answers[2]["cycle_bytes"], used);
  EXPECT_EQ(answers[2]["lifetime_bytes"].get<int64_t>(), query(path,
                                                               "SELECT SUM(bytes_sent + bytes_received) FROM "
                                                               "usage_events"));
  fs::remove(dir / "service.log");
  test::ChildProcess decision({BROLT_SERVICE_BIN, "decision"}, {}, out.path());
  ASSERT_EQ(decision.wait(120s), 0) << decision.err();
  const std::string line = fmt::format("] Quota Telemetry: used={} / quota=10.00 GB ", format_bytes(used));
  EXPECT_NE(log().find(line), std::string::npos) << line << "\n" << log();
}

// One leaf damaged in each part of the file the start reads in its own way:
// the file goes aside, whole, before the start's first write (the latency
// burst's rows), and the loop goes on with a new one holding every row that
// can still be read: the cycle's figures read what was used.
TEST(StartCheck, DamageAnywhereGoesAsideBeforeTheStartWritesWithWhatCanStillBeRead) {
  const DamageCase cases[] = {
      {"rows weeks before the cycle", "usage_events", 0.05, false},
      {"rows before the cycle", "usage_events", 0.2, false},
      {"rows inside the cycle (met by the first sum)", "usage_events", 0.8, false},
      {"the time index before the cycle", "idx_usage_events_recorded_at", 0.2, false},
      {"the time index inside the cycle", "idx_usage_events_recorded_at", 0.8, false},
      {"the program index", "idx_usage_events_process", 0.5, false},
      {"the time and program index", "idx_usage_events_rec_proc", 0.5, false},
      {"the program index, with usage to merge", "idx_usage_events_process", 0.5, true},
      // About 58,000 rows: the loop carries them over several passes.
      {"rows weeks before the cycle, in a file carried over passes", "usage_events", 0.05, false, 180},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.where);
    start_on_damaged_file(c);
  }
}

}  // namespace
}  // namespace brolt
