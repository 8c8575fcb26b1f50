// What a damaged usage.db still holds goes into the new one: our tables
// alone, read around damage as disks leave it, in batches that a stop, a
// second damage, the retention or the desktop's writes neither cut short nor
// count twice; in every state of the new file, what the readers count (the
// rows above the mark and the sums of those still to carry) is what was used.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/billing_cycle.h"
#include "common/loop_usage_sums.h"
#include "common/pruned_usage.h"
#include "common/service_log.h"
#include "common/shared_db.h"
#include "common/usage_counting.h"
#include "common/usage_retention.h"
#include "common/usage_schema.h"
#include "platform/testing/memory_registry.h"
#include "service/decision_engine.h"
#include "service/outage_reports.h"
#include "service/service_steps.h"
#include "service/usage_db.h"
#include "service/usage_db_fresh.h"
#include "service/usage_db_salvage.h"
#include "tests/support/damaged_db.h"
#include "tests/support/desktop_answers.h"
#include "tests/support/plain_sqlite.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDay = 86400;
constexpr int64_t kNow = 1'750'000'000;            // 2025-06-15T15:06:40Z
constexpr int64_t kLiveStart = 1'748'736'000;      // 2025-06-01, the cycle renewing on the 1st
constexpr int64_t kPreviousStart = 1'746'057'600;  // 2025-05-01
constexpr const char* kAside = "usage.db.corrupt-20250615T150640Z";
// Short batches with short rests: many of them in a test.
const CarryStart kQuick{kPreviousStart, 25ms, 1ms};
// Batches as long as a test's hook on them says, at any speed.
const CarryStart kByHook{kPreviousStart, std::chrono::hours(1), 1ms};

// Four programs with paths as long as Windows allows, so a few thousand
// rows make a b-tree with interior pages below its root.
std::string program(int64_t i) {
  std::string path = fmt::format("C:\\Program Files\\Vendor {0}\\Suite {0}\\", i % 4);
  for (int level = 0; path.size() < 230; ++level) path += fmt::format("Component Folder {}\\", level);
  return path + fmt::format("program_{}.exe", i % 4);
}

// `rows` rows over the 60 days before now, oldest first.
void fill_usage(Db& db, int64_t rows, int64_t from = kNow - 60 * kDay) {
  ASSERT_TRUE(db.exec("BEGIN"));
  auto st = db.prepare(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(st);
  for (int64_t i = 0; i < rows; ++i) {
    st->reset();
    st->bind_all(program(i), 1000 * (1 + i % 977), 5000 + i, from + i * (kNow - from) / rows);
    ASSERT_TRUE(st->run());
  }
  *st = Stmt();
  ASSERT_TRUE(db.exec("COMMIT"));
}

int64_t query(Db& db, const std::string& sql) { return db.query_int64(sql).value_or(-1); }

fs::path db_path() {
  fs::create_directories(data_dir());
  return usage_db_fixed_path();
}

fs::path aside_path() { return data_dir() / kAside; }

SharedDbPlace place() {
  auto place = reach_shared_db(usage_db_fixed_path());
  EXPECT_TRUE(place) << place.error();
  return *place;
}

// The file at usage.db's name goes aside for a new one built whole, as the
// loop does once a statement finds it damaged; the new one, opened.
Db set_aside(const CarryStart& start = kQuick, const std::vector<CarriedFrom>& handed = {}, int64_t now = kNow) {
  FakeClock clock(now);
  auto moved = replace_with_fresh_db(place(), FreshDbCase{"a page found damaged", true, handed, start}, clock);
  EXPECT_TRUE(moved) << moved.error();
  auto db = open_usage_db(usage_db_fixed_path());
  EXPECT_TRUE(db) << db.error();
  return db ? std::move(*db) : Db();
}

std::unique_ptr<Carrying> take_up(Db& fresh, const CarryStart& start = kQuick) {
  return Carrying::take_up(fresh, place(), start);
}

// What every reader counts from `from` on: the rows above the mark and the
// sums of the rows still to carry, whose minutes (and hours, for `from` on
// an hour) have a row at or after it; the rows alone without a mark.
int64_t counted(Db& db, int64_t from) {
  auto mark = read_usage_rows_mark(db);
  EXPECT_TRUE(mark) << mark.error();
  const int64_t below = mark && mark->carried_below ? *mark->carried_below : std::numeric_limits<int64_t>::min();
  int64_t sum = query(db, fmt::format("SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events WHERE "
                                      "id > {} AND recorded_at >= {}",
                                      below, from));
  if (mark && mark->carried_below) {
    const int64_t minutes = query(db, fmt::format("SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM "
                                                  "uncarried_usage_minutes WHERE last_at >= {}",
                                                  from));
    if (from % 3600 == 0) {
      EXPECT_EQ(query(db, fmt::format("SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM "
                                      "uncarried_usage_hours WHERE last_at >= {}",
                                      from)),
                minutes);
    }
    sum += minutes;
  }
  return sum;
}

// Batches until every file is carried, `check` before the first and after each.
void carry_to_end(Carrying& c, Db& fresh, const std::function<void()>& check = {}) {
  if (check) check();
  while (c.step(fresh)) {
    if (check) check();
    std::this_thread::sleep_for(c.rest());
  }
}

// What the loop's decision reads as the live cycle's use.
uint64_t decision_used(Db& db, int64_t from = kLiveStart) {
  LoopUsageSums sums;
  auto used = cycle_used_bytes(db, CycleCount{from, 0}, &sums);
  EXPECT_TRUE(used) << used.error();
  return used.value_or(0);
}

// The sums of a whole file's rows but `lost`, for what every figure reads.
struct Expected {
  int64_t rows = 0;
  int64_t cycle = 0;
  int64_t all = 0;
};

Expected expected(const fs::path& whole, const std::vector<int64_t>& lost, int64_t from = kLiveStart) {
  auto db = Db::open(whole, SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(db);
  EXPECT_TRUE(db->exec("CREATE TEMP TABLE lost (id INTEGER PRIMARY KEY)"));
  auto st = db->prepare("INSERT INTO temp.lost VALUES (?1)");
  for (int64_t id : lost) {
    st->reset();
    st->bind(1, id);
    EXPECT_TRUE(st->run());
  }
  *st = Stmt();
  const std::string kept = "FROM usage_events WHERE id NOT IN (SELECT id FROM temp.lost)";
  return {query(*db, "SELECT COUNT(*) " + kept),
          query(*db, fmt::format("SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) {} AND recorded_at >= {}", kept,
                                 from)),
          query(*db, "SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) " + kept)};
}

std::string carried_line(int64_t carried, int64_t unreadable, const std::string& aside = kAside) {
  return fmt::format("] Carried {} rows of {} into the new usage.db; {} could not be read.\n", carried, aside,
                     unreadable);
}

// A checker of the figures every reader counts, as every batch leaves them.
std::function<void()> figures_hold(Db& fresh, const Expected& want) {
  return [&fresh, want] {
    ASSERT_EQ(counted(fresh, kLiveStart), want.cycle);
    ASSERT_EQ(counted(fresh, 0), want.all);
  };
}

// The mark and the sums are gone once the last batch is in: the rows count.
void expect_carrying_ended(Db& fresh) {
  auto mark = read_usage_rows_mark(fresh);
  ASSERT_TRUE(mark) << mark.error();
  EXPECT_FALSE(mark->carried_below);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM sqlite_schema WHERE substr(name, 1, 10) = 'uncarried_'"), 0);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM carried_from"), 0) << "the record goes with the last batch";
}

// Stops a test's hold on the carrying's batches, whatever ends the test.
struct BatchHook {
  explicit BatchHook(std::function<bool(int64_t)> go_on) { Carrying::set_batch_hook(std::move(go_on)); }
  ~BatchHook() { Carrying::set_batch_hook({}); }
};

// One file of 9,000 rows for every case: three levels of usage_events'
// b-tree, the live cycle, the previous one and older rows.
const fs::path& template_file() {
  static test::TempDir dir;
  static const fs::path path = [] {
    const fs::path p = dir / "whole.db";
    auto db = open_usage_db(p);
    EXPECT_TRUE(db) << db.error();
    fill_usage(*db, 9000);
    EXPECT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    return p;
  }();
  return path;
}

// The damaged file set aside and carried to the end: every other row
// carried as it was, the count of rows that could not be read exactly
// those, what the readers count right in every state of the new file, from
// before its first row to after the last; then the loop's decision, the
// desktop's quota, "This cycle" and all time.
void expect_every_row_but(const test::DataDirFixture& data, const std::vector<int64_t>& lost,
                          const fs::path& whole = template_file(), const CarryStart& start = kQuick) {
  const Expected want = expected(whole, lost);

  Db fresh = set_aside(start);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events"), 0) << "the rows go in the loop's passes";
  auto carrying = take_up(fresh, start);
  ASSERT_TRUE(carrying);
  carry_to_end(*carrying, fresh, figures_hold(fresh, want));

  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events"), want.rows);
  ASSERT_TRUE(fresh.attach(whole, "whole"));
  EXPECT_EQ(query(fresh,
                  "SELECT COUNT(*) FROM usage_events JOIN whole.usage_events "
                  "USING (id, process_name, bytes_sent, bytes_received, recorded_at)"),
            want.rows);
  ASSERT_TRUE(fresh.exec("DETACH whole"));
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find(carried_line(want.rows, static_cast<int64_t>(lost.size()))), std::string::npos) << log;
  expect_carrying_ended(fresh);

  EXPECT_EQ(decision_used(fresh), static_cast<uint64_t>(want.cycle));
  fresh = Db();
  auto answers = test::desktop_answers(data, test::kQuotaAndTotals, kNow);
  ASSERT_TRUE(answers.contains(1) && answers.contains(2));
  EXPECT_EQ(answers[1]["used_bytes"].get<int64_t>(), want.cycle);
  EXPECT_EQ(answers[2]["cycle_bytes"].get<int64_t>(), want.cycle);
  EXPECT_EQ(answers[2]["lifetime_bytes"].get<int64_t>(), want.all);
}

struct DamageCase {
  const char* what;
  test::PageDamage how;
  bool interior;
  double where;  // which page, in key order: 0 the oldest rows, 1 the newest
};

// Each kind of damage a disk leaves, in the live cycle and among old rows:
// every row but the damaged page's is carried as it was, the count of rows
// that could not be read is exactly that page's, and what every reader
// counts is what was used but that page's rows, from before the first row
// is in to after the last.
TEST(Carrying, EveryRowButTheDamagedPagesIsCarriedAndTheFiguresHoldThroughout) {
  set_service_log_echo(false);
  const DamageCase cases[] = {
      {"random bytes over a leaf's cells, among old rows", test::PageDamage::RandomCells, false, 0.1},
      {"random bytes over a leaf's cells, in the live cycle", test::PageDamage::RandomCells, false, 0.9},
      {"a torn write of a leaf, among old rows", test::PageDamage::TornWrite, false, 0.15},
      {"a torn write of a leaf, in the live cycle", test::PageDamage::TornWrite, false, 0.95},
      {"a zeroed leaf, among old rows", test::PageDamage::Zeroed, false, 0.2},
      {"a zeroed leaf, in the live cycle", test::PageDamage::Zeroed, false, 0.85},
      {"a damaged interior page over the older rows", test::PageDamage::RandomPage, true, 0.0},
      {"a damaged interior page over the newest rows", test::PageDamage::RandomPage, true, 1.0},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::DataDirFixture data;
    test::write_text(data_dir() / "config.json", R"({"quota_bytes":10737418240,"reset_day":1})");
    fs::copy_file(template_file(), db_path());
    const std::vector<int64_t> lost = test::damage_table_page(db_path(), "usage_events", c.where, c.how, c.interior);
    ASSERT_FALSE(lost.empty());
    expect_every_row_but(data, lost);
  }
}

// A file without an index of usage_events that reads whole (one from before
// them, a planted one, or one whose indexes are damaged too) is read in the
// table's order alone. A damaged page that answers rows that check out but
// belong elsewhere in the table (a write of another leaf that landed there)
// takes the read to them: the rows between are still carried, and the count
// of rows that could not be read is the ids passed over.
TEST(Carrying, WithoutAWholeIndexADamagedPageCostsOnlyItsOwnRows) {
  set_service_log_echo(false);
  struct Case {
    const char* what;
    test::PageDamage how;
    double where;
    bool indexes_damaged;
    bool interior = false;
  };
  const Case cases[] = {
      {"another leaf's rows, of older ids, written over a leaf", test::PageDamage::Misdirected, 0.8, false},
      {"another leaf's rows, of newer ids, written over a leaf", test::PageDamage::Misdirected, 0.2, false},
      {"another leaf's rows over a leaf, each index damaged too", test::PageDamage::Misdirected, 0.9, true},
      {"random bytes over a leaf's cells", test::PageDamage::RandomCells, 0.6, false},
      {"a zeroed leaf", test::PageDamage::Zeroed, 0.4, false},
      // The page the first read of the oldest rows meets, and the one the
      // read of the newest ends at.
      {"a zeroed leaf of the oldest rows", test::PageDamage::Zeroed, 0.0, false},
      {"a zeroed leaf of the newest rows", test::PageDamage::Zeroed, 1.0, false},
      {"a torn write of the newest leaf, each index damaged too", test::PageDamage::TornWrite, 1.0, true},
      {"a zeroed interior page over the newest rows", test::PageDamage::Zeroed, 1.0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::DataDirFixture data;
    test::write_text(data_dir() / "config.json", R"({"quota_bytes":10737418240,"reset_day":1})");
    fs::copy_file(template_file(), db_path());
    const char* indexes[] = {"idx_usage_events_rec_proc", "idx_usage_events_recorded_at", "idx_usage_events_process"};
    if (c.indexes_damaged) {
      for (const char* index : indexes) test::damage_leaf(db_path(), index, 0.5);
    } else {
      for (const char* index : indexes) ASSERT_EQ(test::exec_plain(db_path(), fmt::format("DROP INDEX {}", index)), "");
    }
    std::vector<int64_t> lost = test::damage_table_page(db_path(), "usage_events", c.where, c.how, c.interior);
    ASSERT_FALSE(lost.empty());
    // Below the first row that reads nothing tells how many there were:
    // retention deletes the oldest. The oldest leaf's rows are just gone.
    const bool oldest = c.where == 0.0 && !c.interior;
    expect_every_row_but(data, oldest ? std::vector<int64_t>{} : lost,
                         oldest ? [&] {
                           static test::TempDir dir;
                           const fs::path whole = dir / "without-oldest.db";
                           fs::remove(whole);
                           fs::copy_file(template_file(), whole);
                           std::string ids;
                           for (int64_t id : lost) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
                           EXPECT_EQ(test::exec_plain(whole, "DELETE FROM usage_events WHERE id IN (" + ids + ")"), "");
                           return whole;
                         }()
                                : template_file());
  }
}

// The roll-ups (rows without row ids, keyed by day and program) read around
// a damaged leaf: a day's rows span several leaves, and the rows of the
// damaged leaf's days on the leaves beside it are carried too, as they were,
// with no row the page made up.
TEST(Carrying, TheRollUpsLoseOnlyTheDamagedLeafsRows) {
  set_service_log_echo(false);
  struct Case {
    const char* what;
    test::PageDamage how;
    double where;
  };
  const Case cases[] = {
      {"random bytes over a leaf's cells", test::PageDamage::RandomCells, 0.5},
      {"a zeroed leaf among old days", test::PageDamage::Zeroed, 0.3},
      {"another zeroed leaf among old days", test::PageDamage::Zeroed, 0.7},
      {"random bytes over a leaf's cells among old days", test::PageDamage::RandomCells, 0.15},
      {"the oldest leaf zeroed", test::PageDamage::Zeroed, 0.0},
      {"the newest leaf zeroed", test::PageDamage::Zeroed, 1.0},
      {"another leaf's rows written over the newest", test::PageDamage::Misdirected, 1.0},
      {"another leaf's rows written over the oldest", test::PageDamage::Misdirected, 0.0},
  };
  test::TempDir dir;
  const fs::path whole = dir / "whole.db";
  {
    auto db = open_usage_db(whole);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec(kPrunedUsageDaysSql));
    ASSERT_TRUE(db->exec("BEGIN"));
    auto st = db->prepare("INSERT INTO pruned_usage_days VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(st);
    // 40 programs a day over 60 days: a day's rows fill about three leaves.
    for (int64_t day = 20000; day < 20060; ++day)
      for (int64_t p = 0; p < 40; ++p) {
        st->reset();
        st->bind_all(day, program(p) + std::to_string(p), 100 + p, 1000 * day + p, day * kDay + p);
        ASSERT_TRUE(st->run());
      }
    *st = Stmt();
    ASSERT_TRUE(db->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::DataDirFixture data;
    fs::copy_file(whole, db_path());
    const int64_t held = test::damage_keyed_leaf(db_path(), "pruned_usage_days", c.where, c.how);
    ASSERT_GT(held, 0);

    Db fresh = set_aside();
    // A small table: in the new file before it took the name.
    ASSERT_TRUE(fresh.attach(whole, "whole"));
    EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM pruned_usage_days"), 2400 - held);
    EXPECT_EQ(query(fresh,
                    "SELECT COUNT(*) FROM (SELECT * FROM main.pruned_usage_days INTERSECT "
                    "SELECT * FROM whole.pruned_usage_days)"),
              2400 - held)
        << "a row the damaged page made up";
  }
}

// Every table of ours goes, each by its own rule (a setting and the clock's
// record kept, retention's sums added, alerts given kept); a table that is
// not ours stays, with one line naming it; the ids of the rows the programs
// write meanwhile go on above the mark. Nothing the file holds runs: not the
// statements stored after a table's first, not a trigger, not a view of our
// name. A file the record names that the data group could not read is not
// read.
TEST(Carrying, OnlyOurTablesGoAndNothingTheFileHoldsRuns) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  const fs::path secret_dir = data.dir() / "root-only";
  fs::create_directories(secret_dir);
  {
    auto secret = Db::open(secret_dir / "secret.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(secret);
    ASSERT_TRUE(secret->exec("CREATE TABLE secret (word TEXT); INSERT INTO secret VALUES ('hunter2');"));
  }
  {
    auto old = open_usage_db(db_path());
    ASSERT_TRUE(old) << old.error();
    fill_usage(*old, 3000);
    ASSERT_TRUE(old->exec(kPrunedUsageSql));
    ASSERT_TRUE(old->exec(kPrunedUsageDaysSql));
    ASSERT_TRUE(old->exec(kQuotaAlertHistorySql));
    ASSERT_TRUE(ensure_outage_history_table(*old));
    ASSERT_TRUE(
        old->exec("INSERT INTO system_info VALUES ('last_boot', 'old', 5), ('old_only', 'x', 6);"
                  "INSERT INTO retention_clock (id, trusted_at, ran_total) VALUES (1, 1749000000, 86400);"
                  "INSERT INTO quota_alert_history VALUES (1748736000, 1, 0);"
                  "INSERT INTO pruned_usage VALUES ('gone.exe', 10, 20);"
                  "INSERT INTO pruned_usage_days VALUES (20000, 'gone.exe', 10, 20, 1728000000);"
                  "INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (20, 3, 1749990000);"
                  "INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, "
                  "recorded_at) VALUES (50.5, 10.25, 20, 3, 'none', 1749990000);"
                  "INSERT INTO outage_reports_history (device_id, issue_type, reported_at, response_status) "
                  "VALUES ('dev', 'slow', 1749990000, 'ok');"
                  "CREATE TABLE evil (a);"
                  "INSERT INTO evil VALUES ('planted');"
                  // A file set aside while it was carried into: its mark
                  // and sums are not carried, nor named as another's.
                  "CREATE TABLE usage_rows_mark (id INTEGER PRIMARY KEY, epoch INTEGER NOT NULL, carried_below "
                  "INTEGER); INSERT INTO usage_rows_mark VALUES (1, 7, 999999);"
                  "CREATE TABLE uncarried_usage_minutes (minute INTEGER PRIMARY KEY, bytes_sent INTEGER NOT NULL, "
                  "bytes_received INTEGER NOT NULL, last_at INTEGER NOT NULL);"
                  "INSERT INTO uncarried_usage_minutes VALUES (29166666, 1000000, 1000000, 1749999960);"));
    ASSERT_TRUE(old->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  // What another program's plain connection can write, which ours refuse.
  ASSERT_EQ(test::exec_plain(db_path(), fmt::format("DROP TABLE throughput_samples;"
                                                    "CREATE VIEW throughput_samples AS SELECT 1 AS id, 2.0 AS "
                                                    "throughput_kbps, 3 AS recorded_at;"
                                                    "CREATE TRIGGER on_usage AFTER INSERT ON usage_events BEGIN "
                                                    "SELECT load_extension('{0}/planted.so'); INSERT INTO evil VALUES "
                                                    "(NEW.process_name); END;",
                                                    secret_dir.string())),
            "");
  ASSERT_EQ(test::plant_schema_text(db_path(), "evil",
                                    fmt::format("CREATE TABLE evil (a); ATTACH '{0}/secret.db' AS s; CREATE TABLE "
                                                "main.leak AS SELECT * FROM s.secret; ATTACH '{0}/planted.db' AS p; "
                                                "CREATE TABLE p.planted (x)",
                                                secret_dir.string())),
            "");
  {
    auto old = Db::open(db_path(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(old);
    auto usage = old->prepare("SELECT sql FROM sqlite_schema WHERE name = 'usage_events'");
    ASSERT_TRUE(usage && usage->step().value_or(false));
    const std::string text = usage->col_text(0);
    *usage = Stmt();
    *old = Db();
    ASSERT_EQ(test::plant_schema_text(db_path(), "usage_events",
                                      fmt::format("{}; ATTACH '{}/planted2.db' AS q; CREATE TABLE q.planted (x)", text,
                                                  secret_dir.string())),
              "");
  }
  const auto lost = static_cast<int64_t>(
      test::damage_table_page(db_path(), "usage_events", 0.5, test::PageDamage::RandomCells).size());
  ASSERT_GT(lost, 0);

  // Another file the record names, which the data group could not read.
  const fs::path private_file = data_dir() / "usage.db.corrupt-20250615T140640Z";
  {
    auto other = open_usage_db(private_file);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec(
        "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('private.exe', 1, "
        "1, 1749990000); PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  ASSERT_EQ(::chmod(private_file.c_str(), 0600), 0);

  Db fresh = set_aside(kQuick, {CarriedFrom{.source = private_file.filename().string(), .set_aside_at = kNow - 3600}});
  auto mark = read_usage_rows_mark(fresh);
  ASSERT_TRUE(mark && mark->carried_below) << (mark ? "no mark" : mark.error());
  EXPECT_GE(*mark->carried_below, 3000 + kCarrySpareIds);
  auto carrying = take_up(fresh);
  ASSERT_TRUE(carrying);
  // What the loop and the desktop write meanwhile takes ids above the mark.
  ASSERT_TRUE(fresh.exec(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('new.exe', 1, 2, "
      "1750000000);"));
  EXPECT_EQ(query(fresh, "SELECT id FROM usage_events WHERE process_name = 'new.exe'"), *mark->carried_below + 1);
  carry_to_end(*carrying, fresh);

  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events"), 3000 - lost + 1);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM system_info WHERE key = 'last_boot' AND value = 'old'"), 1);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM system_info WHERE key = 'old_only'"), 1);
  EXPECT_EQ(query(fresh, "SELECT trusted_at FROM retention_clock"), 1749000000);
  EXPECT_EQ(query(fresh, "SELECT notified_80 FROM quota_alert_history WHERE cycle_start_ts = 1748736000"), 1);
  EXPECT_EQ(query(fresh, "SELECT bytes_received FROM pruned_usage WHERE process_name = 'gone.exe'"), 20);
  EXPECT_EQ(query(fresh, "SELECT last_at FROM pruned_usage_days WHERE day = 20000"), 1728000000);
  EXPECT_EQ(query(fresh, "SELECT is_vpn FROM ping_samples WHERE ping_ms = 20"), 0);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM speed_test_results WHERE upload_mbps = 10.25 AND source = 'auto-app'"),
            1);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM outage_reports_history WHERE device_id = 'dev'"), 1);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM throughput_samples"), 0) << "a view is not a table of ours";
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('evil', 'leak', 'on_usage')"), 0);
  {
    // LIKE is none of the new file's connections' to run: the schema's texts
    // are looked at here.
    auto st = fresh.prepare("SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL");
    ASSERT_TRUE(st);
    int texts = 0;
    for (auto row = st->step(); row && *row; row = st->step(), ++texts)
      EXPECT_EQ(st->col_text(0).find("ATTACH"), std::string::npos) << st->col_text(0);
    EXPECT_GT(texts, 0);
  }
  EXPECT_FALSE(fs::exists(secret_dir / "planted.db"));
  EXPECT_FALSE(fs::exists(secret_dir / "planted2.db"));
  EXPECT_FALSE(fs::exists(secret_dir / "planted.so"));
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM pragma_database_list WHERE name NOT IN ('main', 'temp')"), 0);
  expect_carrying_ended(fresh);
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find(fmt::format("{} holds a table that is not one of ours, left there: \"evil\".", kAside)),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find(fmt::format("{} holds a table that is not one of ours, left there: \"throughput_samples\".", kAside)),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("left there: \"usage_rows_mark\""), std::string::npos) << log;
  EXPECT_EQ(log.find("left there: \"uncarried_usage_minutes\""), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_NE(log.find(fmt::format("Carried no rows of {} into the new usage.db: nothing of it can be read (",
                                 private_file.filename().string())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("is not readable by the data group"), std::string::npos) << log;
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events WHERE process_name = 'private.exe'"), 0);
  // The old file stays as it was found: its table too.
  auto old = Db::open(aside_path(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(old);
  EXPECT_EQ(query(*old, "SELECT COUNT(*) FROM evil"), 1);
}

// Another program (a member of the data group) writes rows at ids the
// carrying has still to bring in: each carried row whose id was taken goes
// in under a spare id at or below the mark, so it counts once, through the
// sums, while the carrying goes on, and as a row after it; the other
// program's rows count from the end on, as rows at those ids always do.
TEST(Carrying, ARowAnotherProgramWroteAtACarriedIdCountsOnce) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  fs::copy_file(template_file(), db_path());
  const std::vector<int64_t> lost =
      test::damage_table_page(db_path(), "usage_events", 0.3, test::PageDamage::RandomCells);
  const Expected want = expected(template_file(), lost);
  Db fresh = set_aside();
  auto carrying = take_up(fresh);
  ASSERT_TRUE(carrying);
  // Ids of old rows in the live cycle's run and among the older ones.
  const std::string member =
      "INSERT INTO usage_events (id, process_name, bytes_sent, bytes_received, recorded_at) VALUES "
      "(8990, 'member.exe', 7, 0, 1749999000), (12, 'member.exe', 0, 11, 1749999000)";
  ASSERT_EQ(test::exec_plain(db_path(), member), "");
  carry_to_end(*carrying, fresh, figures_hold(fresh, want));
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events"), want.rows + 2);
  auto mark = read_usage_rows_mark(fresh);
  ASSERT_TRUE(mark);
  EXPECT_FALSE(mark->carried_below);
  ASSERT_TRUE(fresh.attach(template_file(), "whole"));
  EXPECT_EQ(query(fresh,
                  "SELECT COUNT(*) FROM usage_events n JOIN whole.usage_events w USING (process_name, bytes_sent, "
                  "bytes_received, recorded_at) WHERE w.id IN (8990, 12) AND n.id > 9000 AND n.id <= 9000 + " +
                      std::to_string(kCarrySpareIds)),
            2)
      << "the old rows 8990 and 12 under spare ids";
  EXPECT_EQ(counted(fresh, kLiveStart), want.cycle + 18);
  EXPECT_EQ(counted(fresh, 0), want.all + 18);
}

// A stop at any moment, also a kill in the middle of a batch's writes: the
// next start takes the carrying up where its last commit left it, the
// figures count what is still to come, and at the end every row is there
// once, the count of the end line covering both runs.
TEST(Carrying, AKillInTheMiddleResumesWithoutLosingOrRepeatingARow) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  fs::copy_file(template_file(), db_path());
  const std::vector<int64_t> lost =
      test::damage_table_page(db_path(), "usage_events", 0.5, test::PageDamage::RandomCells);
  const Expected want = expected(template_file(), lost);
  { (void)set_aside(); }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto fresh = open_usage_db(usage_db_fixed_path());
    if (!fresh) ::_exit(1);
    // Batches of 1,000 rows; killed halfway through the third one's writes.
    int batch = 0;
    Carrying::set_batch_hook([&](int64_t rows) {
      if (batch == 2 && rows == 500) ::raise(SIGKILL);
      if (rows < 1000) return true;
      ++batch;
      return false;
    });
    auto c = take_up(*fresh, kByHook);
    if (!c) ::_exit(1);
    while (c->step(*fresh)) std::this_thread::sleep_for(c->rest());
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto fresh = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(query(*fresh, "SELECT COUNT(*) FROM usage_events"), 2000);
  auto carrying = take_up(*fresh);
  ASSERT_TRUE(carrying);
  carry_to_end(*carrying, *fresh, figures_hold(*fresh, want));
  EXPECT_EQ(query(*fresh, "SELECT COUNT(*) FROM usage_events"), want.rows);
  EXPECT_EQ(query(*fresh,
                  "SELECT COUNT(*) FROM (SELECT DISTINCT process_name, bytes_sent, bytes_received, "
                  "recorded_at FROM usage_events)"),
            want.rows);
  EXPECT_EQ(decision_used(*fresh), static_cast<uint64_t>(want.cycle));
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find(fmt::format("Carrying the rows of {} into usage.db goes on: 2000 rows carried so far.", kAside)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(carried_line(want.rows, static_cast<int64_t>(lost.size()))), std::string::npos) << log;
}

// A carrying a version that carried newest first had begun: every key from
// its last one up is in, the keys below go on from the lowest up, and the
// rows it had carried count through the sums laid down at the take-up,
// every row once.
TEST(Carrying, ARecordOfTheVersionThatCarriedNewestFirstGoesOnBelowItsLastKey) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  fs::copy_file(template_file(), db_path().parent_path() / kAside);
  const std::vector<int64_t> lost =
      test::damage_table_page(aside_path(), "usage_events", 0.2, test::PageDamage::Zeroed);
  const Expected want = expected(template_file(), lost);
  constexpr int64_t kLast = 6001;
  {
    auto fresh = open_usage_db(db_path());
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->attach(template_file(), "whole"));
    ASSERT_TRUE(fresh->exec(fmt::format(
        "CREATE TABLE carried_from (id INTEGER PRIMARY KEY, source TEXT NOT NULL, table_name TEXT NOT NULL, "
        "set_aside_at INTEGER NOT NULL, last_id INTEGER, last_name TEXT, done INTEGER NOT NULL DEFAULT 0, carried "
        "INTEGER NOT NULL DEFAULT 0, unreadable INTEGER NOT NULL DEFAULT 0, UNIQUE (source, table_name));"
        "INSERT INTO carried_from (source, table_name, set_aside_at) VALUES ('{0}', '', {1});"
        "INSERT INTO carried_from (source, table_name, set_aside_at, last_id, carried) VALUES ('{0}', "
        "'usage_events', {1}, {2}, 9000 - {2} + 1);"
        "INSERT INTO usage_events SELECT * FROM whole.usage_events WHERE id >= {2};"
        "UPDATE sqlite_sequence SET seq = 9000 WHERE name = 'usage_events';"
        // Written by the loop after the old take-up.
        "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES "
        "('new.exe', 5, 5, 1749999000);",
        kAside, kNow, kLast)));
    ASSERT_TRUE(fresh->exec("DETACH whole"));
  }
  auto fresh = open_usage_db(db_path());
  ASSERT_TRUE(fresh);
  auto carrying = take_up(*fresh);
  ASSERT_TRUE(carrying);
  const Expected with_new{want.rows + 1, want.cycle + 10, want.all + 10};
  carry_to_end(*carrying, *fresh, figures_hold(*fresh, with_new));
  EXPECT_EQ(query(*fresh, "SELECT COUNT(*) FROM usage_events"), with_new.rows);
  ASSERT_TRUE(fresh->attach(template_file(), "whole"));
  EXPECT_EQ(query(*fresh,
                  "SELECT COUNT(*) FROM usage_events JOIN whole.usage_events "
                  "USING (id, process_name, bytes_sent, bytes_received, recorded_at)"),
            want.rows);
  expect_carrying_ended(*fresh);
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find(carried_line(want.rows, static_cast<int64_t>(lost.size()))), std::string::npos) << log;
}

// The record is in the file the group may write: a member's absurd counts
// for two tables stop at the highest figure instead of wrapping, and every
// row still goes.
TEST(Carrying, AMembersAbsurdCountsInTheRecordNeitherWrapNorStopTheCarrying) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  fs::copy_file(template_file(), db_path());
  Db fresh = set_aside();
  constexpr int64_t kHigh = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(
      fresh.exec(fmt::format("UPDATE carried_from SET carried = {0}, unreadable = {0} WHERE table_name IN "
                             "('usage_events', 'ping_samples')",
                             kHigh)));
  auto carrying = take_up(fresh);
  ASSERT_TRUE(carrying);
  carry_to_end(*carrying, fresh);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events"), 9000);
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find(carried_line(kHigh, kHigh)), std::string::npos) << log;
}

// The new file damaged in turn while it is being carried into: it goes
// aside too, and the next file takes both up, the first where the second
// had got with it, so every row either still holds reaches it once, and the
// figures count each once meanwhile.
TEST(Carrying, ASecondDamageWhileCarryingHandsTheRestOn) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  fs::copy_file(template_file(), db_path());
  const std::vector<int64_t> lost =
      test::damage_table_page(db_path(), "usage_events", 0.3, test::PageDamage::TornWrite);
  const Expected want = expected(template_file(), lost);

  const std::string second = "usage.db.corrupt-20250615T160640Z";
  std::vector<CarriedFrom> handed;
  int64_t own_rows = 0;
  std::vector<int64_t> own_lost;
  {
    Db fresh = set_aside();
    // Two batches of 1,500 rows, the rest still to come.
    BatchHook hook([](int64_t rows) { return rows < 1500; });
    auto c = take_up(fresh, kByHook);
    ASSERT_TRUE(c);
    for (int batches = 0; batches < 2; ++batches) {
      std::this_thread::sleep_for(c->rest());
      ASSERT_TRUE(c->step(fresh));
    }
    ASSERT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events"), 3000);
    // The loop's own rows, ids above the mark, fill leaves of their own.
    fill_usage(fresh, 2000, kNow - 3600);
    own_rows = 2000;
    handed = c->under_way();
    c.reset();
    ASSERT_TRUE(fresh.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    fresh = Db();
    fs::copy_file(usage_db_fixed_path(), data.dir() / "second-whole.db");
    // The last of those leaves damaged: the loop's own rows of it are lost.
    own_lost = test::damage_table_page(usage_db_fixed_path(), "usage_events", 1.0, test::PageDamage::Zeroed);
  }
  // What the second file's own rows held but the damaged leaf's.
  const Expected own = [&] {
    auto whole = Db::open(data.dir() / "second-whole.db", SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(whole);
    auto mark = read_usage_rows_mark(*whole);
    EXPECT_TRUE(mark && mark->carried_below);
    EXPECT_TRUE(whole->exec(fmt::format("DELETE FROM usage_events WHERE id <= {}", *mark->carried_below)));
    *whole = Db();
    return expected(data.dir() / "second-whole.db", own_lost);
  }();
  Db fresh = set_aside(kQuick, handed, kNow + 3600);
  auto c = take_up(fresh);
  ASSERT_TRUE(c);
  carry_to_end(*c, fresh, figures_hold(fresh, {0, want.cycle + own.cycle, want.all + own.all}));
  EXPECT_EQ(own.rows, own_rows - static_cast<int64_t>(own_lost.size()));
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events"), want.rows + own.rows);
  ASSERT_TRUE(fresh.attach(template_file(), "whole"));
  EXPECT_EQ(query(fresh,
                  "SELECT COUNT(*) FROM usage_events JOIN whole.usage_events "
                  "USING (id, process_name, bytes_sent, bytes_received, recorded_at)"),
            want.rows);
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find(carried_line(want.rows, static_cast<int64_t>(lost.size()))), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format(" rows of {} into the new usage.db; {} could not be read.", second, own_lost.size())),
            std::string::npos)
      << log;
  expect_carrying_ended(fresh);
}

// What every reader counts with retention's sums, as every batch leaves the
// file: the live cycle and all time.
std::function<void()> figures_with_pruned_hold(Db& fresh, const Expected& want) {
  return [&fresh, want] {
    const int64_t all_pruned =
        query(fresh, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'pruned_usage'") == 0
            ? 0
            : query(fresh, "SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM pruned_usage");
    auto cycle_pruned = pruned_bytes_since(fresh, kLiveStart);
    ASSERT_TRUE(cycle_pruned) << cycle_pruned.error();
    ASSERT_EQ(counted(fresh, kLiveStart) + static_cast<int64_t>(*cycle_pruned), want.cycle);
    ASSERT_EQ(counted(fresh, 0) + all_pruned, want.all);
  };
}

// A member of the data group deletes rows of a file, in a process of its own.
void member_deletes(const fs::path& file, const std::string& where) {
  const pid_t member = ::fork();
  ASSERT_GE(member, 0);
  if (member == 0) {
    auto db = Db::open(file, SQLITE_OPEN_READWRITE);
    ::_exit(db && db->busy_timeout(5000) && db->exec("DELETE FROM usage_events WHERE " + where) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(member, &status, 0), member);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Rows deleted from the file set aside after the new file took its sums,
// between batches: the oldest and the newest, still to carry, and some
// carried already. The carrying under way reads on in its own state; the next
// reader of the file (the next start, or the file that takes the rest on
// after a second damage) finds them gone. What the sums counted of them goes
// into retention's sums at the end, or at once in the next file for what the
// file set aside second had counted, so the live cycle and all time read the
// same in every state of the file, and no row is carried twice.
TEST(Carrying, RowsDeletedFromTheFileAsideMeanwhileStillCount) {
  set_service_log_echo(false);
  for (const bool second_damage : {false, true}) {
    SCOPED_TRACE(second_damage ? "taken on after a second damage" : "at the next start");
    test::DataDirFixture data;
    test::write_text(data_dir() / "config.json", R"({"quota_bytes":10737418240,"reset_day":1})");
    fs::copy_file(template_file(), db_path());
    const std::vector<int64_t> lost = test::damage_table_page(db_path(), "usage_events", 0.5, test::PageDamage::Zeroed);
    ASSERT_TRUE(std::all_of(lost.begin(), lost.end(), [](int64_t id) { return id > 3000 && id < 8000; }));
    const Expected want = expected(template_file(), lost);

    Db fresh = set_aside();
    BatchHook hook([](int64_t rows) { return rows < 1000; });
    auto c = take_up(fresh, kByHook);
    ASSERT_TRUE(c);
    for (int batches = 0; batches < 2; ++batches) {
      std::this_thread::sleep_for(c->rest());
      ASSERT_TRUE(c->step(fresh));
    }
    const int64_t split = query(fresh, "SELECT split_id FROM carried_from WHERE table_name = 'usage_events'");
    ASSERT_GT(split, 300);
    ASSERT_EQ(
        query(fresh, fmt::format("SELECT COUNT(*) FROM usage_events WHERE id BETWEEN {} AND {}", split, split + 99)),
        100);
    member_deletes(aside_path(), fmt::format("id <= 300 OR id > 8700 OR id BETWEEN {} AND {}", split, split + 99));
    constexpr int64_t kGone = 600;  // not carried yet when they went
    std::this_thread::sleep_for(c->rest());
    ASSERT_TRUE(c->step(fresh));
    ASSERT_NO_FATAL_FAILURE(figures_with_pruned_hold(fresh, want)());
    if (second_damage) {
      const std::vector<CarriedFrom> handed = c->under_way();
      c.reset();
      ASSERT_TRUE(fresh.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
      fresh = Db();
      fresh = set_aside(kQuick, handed, kNow + 3600);
    } else {
      c.reset();
    }
    c = take_up(fresh);
    ASSERT_TRUE(c);
    carry_to_end(*c, fresh, figures_with_pruned_hold(fresh, want));
    EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events"), want.rows - kGone);
    EXPECT_EQ(query(fresh,
                    "SELECT COUNT(*) FROM (SELECT DISTINCT process_name, bytes_sent, bytes_received, "
                    "recorded_at FROM usage_events)"),
              want.rows - kGone);
    expect_carrying_ended(fresh);
    EXPECT_EQ(decision_used(fresh), static_cast<uint64_t>(want.cycle));
    fresh = Db();
    auto answers = test::desktop_answers(data, test::kQuotaAndTotals, kNow);
    ASSERT_TRUE(answers.contains(2));
    EXPECT_EQ(answers[2]["cycle_bytes"].get<int64_t>(), want.cycle);
    EXPECT_EQ(answers[2]["lifetime_bytes"].get<int64_t>(), want.all);
  }
}

// The loop's own start on a damaged file, and an administrator's second
// name for usage.db while its rows are carried: the loop copies the file
// into one of its own, as always, and the carrying goes on into the copy
// from where its record says, the figures still counting what is not in.
TEST(Carrying, TheLoopGoesOnIntoTheCopyWhenUsageDbGetsASecondName) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  test::write_text(data_dir() / "config.json", R"({"quota_bytes":10737418240,"reset_day":1})");
  fs::copy_file(template_file(), db_path());
  const std::vector<int64_t> lost =
      test::damage_table_page(db_path(), "usage_events", 0.4, test::PageDamage::TornWrite);
  const Expected want = expected(template_file(), lost);
  // Batches of 1,000 rows: most are still to come at the copy, at any speed.
  BatchHook hook([](int64_t rows) { return rows < 1000; });
  FakeClock clock(kNow);
  MemoryRegistry registry;
  ServiceSteps steps(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
  ASSERT_TRUE(steps.start_before_timers());
  const auto between_passes = [&](int steps_at_most) {
    for (int i = 0; i < steps_at_most && steps.background_step(); ++i)
      std::this_thread::sleep_for(steps.background_rest());
  };
  between_passes(3);
  ASSERT_LE(query(steps.db(), "SELECT COUNT(*) FROM usage_events"), 3000);
  EXPECT_EQ(counted(steps.db(), kLiveStart), want.cycle);
  test::TempDir elsewhere;
  fs::create_hard_link(usage_db_fixed_path(), elsewhere / "backup.db");
  steps.database_names();
  // The copy counts what was used, carried or not yet.
  EXPECT_EQ(counted(steps.db(), kLiveStart), want.cycle);
  EXPECT_EQ(counted(steps.db(), 0), want.all);
  between_passes(10000);
  EXPECT_EQ(query(steps.db(), "SELECT COUNT(*) FROM usage_events"), want.rows);
  expect_carrying_ended(steps.db());
  EXPECT_EQ(decision_used(steps.db()), static_cast<uint64_t>(want.cycle));
  EXPECT_TRUE(steps.shutdown());
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find("usage.db has other names ("), std::string::npos) << log;
  EXPECT_NE(log.find(carried_line(want.rows, static_cast<int64_t>(lost.size()))), std::string::npos) << log;
}

// The hourly retention deletes old rows as they arrive, into the same sums
// per day and hour the old file's retention kept (a day both cut into), and
// the desktop writes meanwhile: the cycle's figure holds in every state of
// the file, the desktop's writes stay, and once the carrying is over every
// period reads what was used but the damaged leaf's rows, to the second.
TEST(Carrying, RetentionAndTheDesktopsWritesMeanwhileMoveNoFigure) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  const int64_t cutoff = kNow - 40 * kDay;
  const int64_t old_cut = cutoff - 6 * 3600;  // where the old file's retention had got
  {
    auto old = open_usage_db(db_path());
    ASSERT_TRUE(old);
    fill_usage(*old, 6000);
    auto deleted = prune_before(*old, old_cut);
    ASSERT_TRUE(deleted) << deleted.error();
    ASSERT_GT(*deleted, 0);
    ASSERT_TRUE(old->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  const fs::path whole = data.dir() / "whole.db";
  fs::copy_file(db_path(), whole);
  const std::vector<int64_t> lost =
      test::damage_table_page(db_path(), "usage_events", 0.8, test::PageDamage::RandomCells);
  const int64_t renewal = kNow - 3 * kDay - 17;  // a figure that starts inside a minute
  // What each period read before the damage, but the damaged leaf's rows.
  const auto used_from = [&](int64_t from) {
    auto w = Db::open(whole, SQLITE_OPEN_READONLY);
    return static_cast<uint64_t>(expected(whole, lost, from).cycle) + pruned_bytes_since(*w, from).value_or(0);
  };
  const int64_t day = old_cut / kDay * kDay;
  const std::vector<int64_t> periods = {0, day - 15 * kDay, day, kLiveStart, renewal};

  Db fresh = set_aside();
  // Batches of 300 rows, so that many go while the retention and the
  // desktop write.
  BatchHook hook([](int64_t rows) { return rows < 300; });
  auto c = take_up(fresh);
  ASSERT_TRUE(c);
  int batches = 0;
  do {
    ASSERT_EQ(static_cast<uint64_t>(counted(fresh, kLiveStart)), used_from(kLiveStart));
    // The retention between batches, and a speed test the desktop writes.
    ASSERT_TRUE(prune_before(fresh, cutoff));
    auto desktop = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(desktop);
    (void)desktop->exec(kSpeedSourceColumnSql);
    ASSERT_TRUE(desktop->exec(
        fmt::format("INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, "
                    "recorded_at, source) VALUES (1, 1, 1, 1, 'none', {}, 'manual')",
                    kNow + batches)));
    ++batches;
    std::this_thread::sleep_for(c->rest());
  } while (c->step(fresh));
  ASSERT_GT(batches, 10) << "the rows went in a few batches: little ran meanwhile";
  ASSERT_TRUE(prune_before(fresh, cutoff));
  expect_carrying_ended(fresh);
  for (const int64_t from : periods) {
    auto used = used_since(fresh, from);
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(*used, used_from(from)) << "from " << from;
  }
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM speed_test_results WHERE source = 'manual'"), batches);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events WHERE recorded_at < " + std::to_string(cutoff)), 0);
}

// A file above every size limit of the start's checks (64 MiB), so only a
// later statement finds its damage, which lies among old rows: every row
// but the damaged pages' is carried, and what every reader counts is the
// truth before the first row is in, after each batch, and once the rows
// alone count.
TEST(Carrying, AFileAboveEverySizeLimitIsCarriedWholeButTheDamagedPages) {
  set_service_log_echo(false);
  static test::TempDir dir;
  static const fs::path big = [] {
    const fs::path p = dir / "big.db";
    auto db = open_usage_db(p);
    EXPECT_TRUE(db) << db.error();
    fill_usage(*db, 110'000, kNow - 90 * kDay);
    EXPECT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    return p;
  }();
  ASSERT_GT(fs::file_size(big), kWholeCheckMaxBytes);
  test::DataDirFixture data;
  test::write_text(data_dir() / "config.json", R"({"quota_bytes":10737418240,"reset_day":1})");
  fs::copy_file(big, db_path());
  std::vector<int64_t> lost = test::damage_table_page(db_path(), "usage_events", 0.05, test::PageDamage::RandomCells);
  const std::vector<int64_t> zeroed = test::damage_table_page(db_path(), "usage_events", 0.3, test::PageDamage::Zeroed);
  lost.insert(lost.end(), zeroed.begin(), zeroed.end());
  ASSERT_GT(lost.size(), zeroed.size());
  // The start's own check reads the schema alone.
  {
    auto db = open_usage_db(db_path());
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->find_damage());
  }
  BatchHook hook([](int64_t rows) { return rows < 10'000; });
  expect_every_row_but(data, lost, big, kByHook);
}

// The new file takes the name only whole. A kill at each step of its
// making and exchange leaves at the name either the damaged file as it was
// or the new one whole, never nothing and never a file another program can
// read before it is whole; the next start carries every row that can be
// read, once, and leaves no file of the try behind but where said. With
// commits in the damaged file's log alone, those rows are carried too,
// whichever step the kill came at.
TEST(Carrying, AKillAtEachStepLeavesAWholeFileAtTheName) {
  set_service_log_echo(false);
  // The template with the rows the log holds, for what the next start carries.
  test::TempDir dir;
  const fs::path with_logged = dir.path() / "with_logged.db";
  fs::copy_file(template_file(), with_logged);
  constexpr int64_t kLogged = 300;
  {
    auto db = Db::open(with_logged, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    fill_usage(*db, kLogged, kNow - kDay);
  }
  using Steps = std::vector<FreshDbStep>;
  // With a log, the steps on either side of the lay-down and the exchange.
  for (const auto& [logged, steps] :
       {std::pair{false, Steps{FreshDbStep::Building, FreshDbStep::Built, FreshDbStep::Claimed, FreshDbStep::Exchanged,
                               FreshDbStep::CompanionsMoved}},
        std::pair{true, Steps{FreshDbStep::Built, FreshDbStep::Claimed, FreshDbStep::Exchanged}}})
    for (const FreshDbStep step : steps) {
      SCOPED_TRACE(fmt::format("logged {} step {}", logged, static_cast<int>(step)));
      test::DataDirFixture data;
      test::write_text(data_dir() / "config.json", R"({"quota_bytes":10737418240,"reset_day":1})");
      fs::copy_file(template_file(), db_path());
      // The newest leaf, which the open reads; or the oldest, which it reads
      // too, when the log's commits rewrite the newest.
      const std::vector<int64_t> lost =
          test::damage_table_page(db_path(), "usage_events", logged ? 0.0 : 1.0, test::PageDamage::Zeroed);
      if (logged) {
        // Commits no checkpoint wrote into the file: its log alone holds them.
        auto db = Db::open(db_path(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("PRAGMA wal_autocheckpoint=0"));
        fill_usage(*db, kLogged, kNow - kDay);
        sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      }
      ASSERT_EQ(fs::exists(data_dir() / "usage.db-wal"), logged);
      const Expected want = expected(logged ? with_logged : template_file(), lost);
      const std::string damaged = test::read_file_bytes(db_path());

      int reached[2], go[2];
      ASSERT_EQ(::pipe(reached), 0);
      ASSERT_EQ(::pipe(go), 0);
      const pid_t service = ::fork();
      ASSERT_GE(service, 0);
      if (service == 0) {
        set_fresh_db_step_hook([&](FreshDbStep at) {
          if (at != step) return;
          char c = 's';
          if (::write(reached[1], &c, 1) == 1) (void)!::read(go[0], &c, 1);
          ::raise(SIGKILL);
        });
        FakeClock clock(kNow);
        (void)open_loop_usage_db(usage_db_fixed_path(), clock);
        ::_exit(0);
      }
      ::close(reached[1]);
      ::close(go[0]);
      char c = 0;
      ASSERT_EQ(::read(reached[0], &c, 1), 1) << "the step was never reached";
      {
        // Another program meanwhile: the damaged file before the exchange, a
        // locked one after it.
        ASSERT_TRUE(fs::is_regular_file(db_path()));
        auto reader = Db::open(db_path(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(reader);
        ASSERT_TRUE(reader->busy_timeout(300));
        auto tables = reader->query_int64("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'carried_from'");
        if (step < FreshDbStep::Exchanged) {
          EXPECT_EQ(tables.value_or(-1), 0) << (tables ? "" : tables.error());
        } else {
          ASSERT_FALSE(tables);
          EXPECT_EQ(tables.error(), "database is locked");
        }
      }
      ASSERT_EQ(::write(go[1], &c, 1), 1);
      int status = 0;
      ASSERT_EQ(::waitpid(service, &status, 0), service);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      ::close(reached[0]);
      ::close(go[1]);
      if (step < FreshDbStep::Exchanged) {
        // Its log's commits, written into it before it goes aside, change its
        // bytes but none of its rows.
        if (!logged) { EXPECT_EQ(test::read_file_bytes(db_path()), damaged); }
      } else {
        auto fresh = open_usage_db(db_path());
        ASSERT_TRUE(fresh) << fresh.error();
        EXPECT_FALSE(fresh->find_damage());
        EXPECT_EQ(counted(*fresh, kLiveStart), want.cycle);
        EXPECT_EQ(counted(*fresh, 0), want.all);
      }

      // The next start.
      fs::remove(service_log_path());
      FakeClock clock(kNow);
      auto fresh = open_loop_usage_db(usage_db_fixed_path(), clock);
      ASSERT_TRUE(fresh) << fresh.error();
      auto carrying = take_up(*fresh, kByHook);
      ASSERT_TRUE(carrying);
      carry_to_end(*carrying, *fresh, figures_hold(*fresh, want));
      EXPECT_EQ(query(*fresh, "SELECT COUNT(*) FROM usage_events"), want.rows);
      expect_carrying_ended(*fresh);
      // The damaged file is kept as found (its log's commits written into it),
      // once, beside a file no record
      // names when the kill came with the new one at the dated name.
      const std::string aside = step == FreshDbStep::Claimed ? std::string(kAside) + "-1" : kAside;
      if (!logged) { EXPECT_EQ(test::read_file_bytes(data_dir() / aside), damaged); }
      const std::string log = test::read_text(service_log_path());
      EXPECT_NE(log.find(carried_line(want.rows, static_cast<int64_t>(lost.size()), aside)), std::string::npos) << log;
      // The new file's own log at its fresh name, or the whole new file.
      EXPECT_NE(log.find("left by a copy of usage.db that did not finish"), std::string::npos) << log;
      for (const auto& e : fs::directory_iterator(data_dir())) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".new-"), std::string::npos) << name;
        if (name == kAside && step == FreshDbStep::Claimed) {
          auto stray = Db::open(e.path(), SQLITE_OPEN_READONLY);
          ASSERT_TRUE(stray);
          EXPECT_EQ(query(*stray, "SELECT COUNT(*) FROM usage_events"), 0);
        }
      }
    }
}

// A try that cannot finish (no room for the new file, or a stop that
// interrupts it) leaves the damaged file at the name as it was, and nothing
// of the try beside it.
TEST(Carrying, ATryThatCannotFinishLeavesTheDamagedFileAtTheName) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  fs::copy_file(template_file(), db_path());
  // The newest leaf, which the open reads.
  (void)test::damage_table_page(db_path(), "usage_events", 1.0, test::PageDamage::Zeroed);
  const std::string damaged = test::read_file_bytes(db_path());
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    // Files of this process stop growing at 64 KiB: the new file's sums do
    // not fit.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 << 10, 64 << 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    FakeClock clock(kNow);
    bool names_failed = false;
    auto db = open_loop_usage_db(usage_db_fixed_path(), clock, &names_failed);
    ::_exit(!db && names_failed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, 0), service);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test::read_file_bytes(db_path()), damaged);
  for (const auto& e : fs::directory_iterator(data_dir())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".new-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace brolt
