// What a damaged usage.db still holds goes into the new one: our tables
// alone, read around damage as disks leave it, in batches that a stop, a
// second damage, the retention or the desktop's writes neither cut short nor
// count twice; the loop's figures count what is not carried yet.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "common/billing_cycle.h"
#include "common/loop_usage_sums.h"
#include "common/pruned_usage.h"
#include "common/service_log.h"
#include "common/shared_db.h"
#include "common/usage_retention.h"
#include "common/usage_schema.h"
#include "platform/testing/memory_registry.h"
#include "service/decision_engine.h"
#include "service/outage_reports.h"
#include "service/service_steps.h"
#include "service/usage_db.h"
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

fs::path aside_path() {
  fs::create_directories(data_dir());
  return data_dir() / kAside;
}

// The new usage.db with the note that the file set aside is to be carried.
Db fresh_db() {
  auto db = open_usage_db(usage_db_fixed_path());
  EXPECT_TRUE(db) << db.error();
  if (!db) return Db();
  EXPECT_TRUE(record_set_aside(*db, kAside, kNow));
  return std::move(*db);
}

std::unique_ptr<Carrying> take_up(Db& fresh, const std::vector<CarriedFrom>& handed = {},
                                  CarryStart start = {kPreviousStart, kNow - kCarryFiguresSpan}) {
  auto place = reach_shared_db(usage_db_fixed_path());
  EXPECT_TRUE(place) << place.error();
  return Carrying::take_up(fresh, *place, start, handed);
}

void carry_to_end(Carrying& c, Db& fresh) {
  while (c.step(fresh)) std::this_thread::sleep_for(c.rest());
}

// What the loop's decision reads as the live cycle's use, what is not carried
// yet included.
uint64_t decision_used(Db& db, [[maybe_unused]] Carrying* c, int64_t from = kLiveStart) {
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
          query(*db, fmt::format("SELECT SUM(bytes_sent + bytes_received) {} AND recorded_at >= {}", kept, from)),
          query(*db, "SELECT SUM(bytes_sent + bytes_received) " + kept)};
}

std::string carried_line(int64_t carried, int64_t unreadable) {
  return fmt::format("] Carried {} rows of {} into the new usage.db; {} could not be read.\n", carried, kAside,
                     unreadable);
}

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

// The set-aside file, damaged so that the rows `lost` cannot be read, taken
// up and carried to the end: every other row carried as it was, the count of
// rows that could not be read exactly those, and the loop's decision, the
// desktop's quota, "This cycle" and all time read what was used but them,
// the decision from its first figure on, before a row is in.
void expect_every_row_but(const test::DataDirFixture& data, const std::vector<int64_t>& lost) {
  const Expected want = expected(template_file(), lost);

  Db fresh = fresh_db();
  auto carrying = take_up(fresh);
  ASSERT_TRUE(carrying);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events"), 0) << "the rows go in the loop's passes";
  EXPECT_EQ(decision_used(fresh, carrying.get()), static_cast<uint64_t>(want.cycle));
  carry_to_end(*carrying, fresh);

  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events"), want.rows);
  ASSERT_TRUE(fresh.attach(template_file(), "whole"));
  EXPECT_EQ(query(fresh,
                  "SELECT COUNT(*) FROM usage_events JOIN whole.usage_events "
                  "USING (id, process_name, bytes_sent, bytes_received, recorded_at)"),
            want.rows);
  ASSERT_TRUE(fresh.exec("DETACH whole"));
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find(carried_line(want.rows, static_cast<int64_t>(lost.size()))), std::string::npos) << log;
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM carried_from"), 0) << "the record goes with the last batch";

  EXPECT_EQ(decision_used(fresh, nullptr), static_cast<uint64_t>(want.cycle));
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
// that could not be read is exactly that page's, and the loop's decision,
// the desktop's quota, "This cycle" and all time read what was used but that
// page's rows: the decision from its first figure on, before a row is in.
TEST(Carrying, EveryRowButTheDamagedPagesIsCarriedAndEveryFigureReadsThemFromTheFirstDecision) {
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
    fs::copy_file(template_file(), aside_path());
    const std::vector<int64_t> lost = test::damage_table_page(aside_path(), "usage_events", c.where, c.how, c.interior);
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
      // The page the first read of the newest rows meets: the one last written.
      {"a zeroed leaf of the newest rows", test::PageDamage::Zeroed, 1.0, false},
      {"a torn write of the newest leaf, each index damaged too", test::PageDamage::TornWrite, 1.0, true},
      {"a zeroed interior page over the newest rows", test::PageDamage::Zeroed, 1.0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::DataDirFixture data;
    test::write_text(data_dir() / "config.json", R"({"quota_bytes":10737418240,"reset_day":1})");
    fs::copy_file(template_file(), aside_path());
    const char* indexes[] = {"idx_usage_events_rec_proc", "idx_usage_events_recorded_at", "idx_usage_events_process"};
    if (c.indexes_damaged) {
      for (const char* index : indexes) test::damage_leaf(aside_path(), index, 0.5);
    } else {
      for (const char* index : indexes)
        ASSERT_EQ(test::exec_plain(aside_path(), fmt::format("DROP INDEX {}", index)), "");
    }
    const std::vector<int64_t> lost = test::damage_table_page(aside_path(), "usage_events", c.where, c.how, c.interior);
    ASSERT_FALSE(lost.empty());
    expect_every_row_but(data, lost);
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
      {"the newest leaf zeroed", test::PageDamage::Zeroed, 1.0},
      {"another leaf's rows written over the newest", test::PageDamage::Misdirected, 1.0},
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
    fs::copy_file(whole, aside_path());
    const int64_t held = test::damage_keyed_leaf(aside_path(), "pruned_usage_days", c.where, c.how);
    ASSERT_GT(held, 0);

    Db fresh = fresh_db();
    auto carrying = take_up(fresh);
    if (carrying) carry_to_end(*carrying, fresh);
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
// write meanwhile go on above the old file's, and an old row whose id a
// program took before carries on under a new one. Nothing the file holds
// runs: not the statements stored after a table's first, not a trigger, not
// a view of our name. A file the record names that the data group could
// not read is not read.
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
    auto old = open_usage_db(aside_path());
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
                  "INSERT INTO evil VALUES ('planted');"));
    ASSERT_TRUE(old->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  // What another program's plain connection can write, which ours refuse.
  ASSERT_EQ(
      test::exec_plain(aside_path(), fmt::format("DROP TABLE throughput_samples;"
                                                 "CREATE VIEW throughput_samples AS SELECT 1 AS id, 2.0 AS "
                                                 "throughput_kbps, 3 AS recorded_at;"
                                                 "CREATE TRIGGER on_usage AFTER INSERT ON usage_events BEGIN "
                                                 "SELECT load_extension('{0}/planted.so'); INSERT INTO evil VALUES "
                                                 "(NEW.process_name); END;",
                                                 secret_dir.string())),
      "");
  ASSERT_EQ(test::plant_schema_text(aside_path(), "evil",
                                    fmt::format("CREATE TABLE evil (a); ATTACH '{0}/secret.db' AS s; CREATE TABLE "
                                                "main.leak AS SELECT * FROM s.secret; ATTACH '{0}/planted.db' AS p; "
                                                "CREATE TABLE p.planted (x)",
                                                secret_dir.string())),
            "");
  {
    auto old = Db::open(aside_path(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(old);
    auto usage = old->prepare("SELECT sql FROM sqlite_schema WHERE name = 'usage_events'");
    ASSERT_TRUE(usage && usage->step().value_or(false));
    const std::string text = usage->col_text(0);
    *usage = Stmt();
    *old = Db();
    ASSERT_EQ(test::plant_schema_text(aside_path(), "usage_events",
                                      fmt::format("{}; ATTACH '{}/planted2.db' AS q; CREATE TABLE q.planted (x)", text,
                                                  secret_dir.string())),
              "");
  }
  const auto lost = static_cast<int64_t>(
      test::damage_table_page(aside_path(), "usage_events", 0.5, test::PageDamage::RandomCells).size());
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

  Db fresh = fresh_db();
  ASSERT_TRUE(record_set_aside(fresh, private_file.filename().string(), kNow - 3600));
  // Written before the carrying began: its id is an old row's too.
  ASSERT_TRUE(fresh.exec(
      "INSERT INTO system_info VALUES ('last_boot', 'new', 7);"
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('early.exe', 1, 2, "
      "1750000000);"));
  auto carrying = take_up(fresh);
  ASSERT_TRUE(carrying);
  // What the loop and the desktop write once it began takes ids above the
  // old ones.
  ASSERT_TRUE(fresh.exec(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('new.exe', 1, 2, "
      "1750000000);"));
  EXPECT_EQ(query(fresh, "SELECT id FROM usage_events WHERE process_name = 'new.exe'"), 3001);
  carry_to_end(*carrying, fresh);

  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events"), 3000 - lost + 2);
  EXPECT_EQ(query(fresh, "SELECT id FROM usage_events WHERE process_name = 'early.exe'"), 1);
  EXPECT_EQ(
      query(fresh, fmt::format("SELECT COUNT(*) FROM usage_events WHERE process_name = '{}' AND bytes_sent = 1000 "
                               "AND id > 3001",
                               program(0))),
      1)
      << "the old row 1, under a new id";
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM system_info WHERE key = 'last_boot' AND value = 'new'"), 1);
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
  EXPECT_EQ(query(fresh,
                  "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('evil', 'leak', 'on_usage') OR sql LIKE "
                  "'%ATTACH%'"),
            0);
  EXPECT_FALSE(fs::exists(secret_dir / "planted.db"));
  EXPECT_FALSE(fs::exists(secret_dir / "planted2.db"));
  EXPECT_FALSE(fs::exists(secret_dir / "planted.so"));
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM pragma_database_list WHERE name NOT IN ('main', 'temp')"), 0);
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find(fmt::format("{} holds a table that is not one of ours, left there: \"evil\".", kAside)),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find(fmt::format("{} holds a table that is not one of ours, left there: \"throughput_samples\".", kAside)),
      std::string::npos)
      << log;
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

// A stop at any moment, also a kill in the middle of a batch's writes: the
// next start takes the carrying up where its last commit left it, its
// figures count what is still to come, and at the end every row is there
// once, the count of the end line covering both runs.
TEST(Carrying, AKillInTheMiddleResumesWithoutLosingOrRepeatingARow) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  fs::copy_file(template_file(), aside_path());
  const std::vector<int64_t> lost =
      test::damage_table_page(aside_path(), "usage_events", 0.5, test::PageDamage::RandomCells);
  const Expected want = expected(template_file(), lost);
  { (void)fresh_db(); }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Db fresh = fresh_db();
    auto c = take_up(fresh);
    if (!c) ::_exit(1);
    // Two batches in, then killed while the third writes.
    for (int batches = 0; batches < 2; ++batches) {
      std::this_thread::sleep_for(c->rest());
      (void)c->step(fresh);
    }
    std::this_thread::sleep_for(c->rest());
    std::thread([] {
      std::this_thread::sleep_for(kCarryBatchTime / 2);
      ::kill(::getpid(), SIGKILL);
    }).detach();
    for (;;) {
      (void)c->step(fresh);
      std::this_thread::sleep_for(c->rest());
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  Db fresh = fresh_db();
  const int64_t before = query(fresh, "SELECT COUNT(*) FROM usage_events");
  ASSERT_GT(before, 0);
  ASSERT_LT(before, want.rows) << "the kill came after the end";
  auto carrying = take_up(fresh);
  ASSERT_TRUE(carrying);
  EXPECT_EQ(decision_used(fresh, carrying.get()), static_cast<uint64_t>(want.cycle));
  carry_to_end(*carrying, fresh);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events"), want.rows);
  EXPECT_EQ(query(fresh,
                  "SELECT COUNT(*) FROM (SELECT DISTINCT process_name, bytes_sent, bytes_received, "
                  "recorded_at FROM usage_events)"),
            want.rows);
  EXPECT_EQ(decision_used(fresh, nullptr), static_cast<uint64_t>(want.cycle));
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find(fmt::format("Carrying the rows of {} into usage.db goes on: ", kAside)), std::string::npos) << log;
  EXPECT_NE(log.find(carried_line(want.rows, static_cast<int64_t>(lost.size()))), std::string::npos) << log;
}

// The record is in the file the group may write: a member's absurd counts
// for two tables stop at the highest figure instead of wrapping, and every
// row still goes.
TEST(Carrying, AMembersAbsurdCountsInTheRecordNeitherWrapNorStopTheCarrying) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  fs::copy_file(template_file(), aside_path());
  Db fresh = fresh_db();
  constexpr int64_t kHigh = std::numeric_limits<int64_t>::max();
  for (const char* table : {"usage_events", "ping_samples"})
    ASSERT_TRUE(
        fresh.exec(fmt::format("INSERT INTO carried_from (source, table_name, set_aside_at, done, carried, "
                               "unreadable) VALUES ('{}', '{}', {}, 0, {}, {})",
                               kAside, table, kNow, kHigh, kHigh)));
  auto carrying = take_up(fresh);
  ASSERT_TRUE(carrying);
  carry_to_end(*carrying, fresh);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events"), 9000);
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find(carried_line(kHigh, kHigh)), std::string::npos) << log;
}

// The new file damaged in turn while it is being carried into: it goes
// aside too, and the next file takes both up, the first where the second
// had got with it, so every row either still holds reaches it once.
TEST(Carrying, ASecondDamageWhileCarryingHandsTheRestOn) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  fs::copy_file(template_file(), aside_path());
  const std::vector<int64_t> lost =
      test::damage_table_page(aside_path(), "usage_events", 0.3, test::PageDamage::TornWrite);
  const Expected want = expected(template_file(), lost);

  const fs::path second = data_dir() / "usage.db.corrupt-20250615T160640Z";
  std::vector<CarriedFrom> handed;
  int64_t own_rows = 0, own_lost = 0;
  {
    Db fresh = fresh_db();
    auto c = take_up(fresh);
    ASSERT_TRUE(c);
    for (int batches = 0; batches < 2; ++batches) {
      std::this_thread::sleep_for(c->rest());
      ASSERT_TRUE(c->step(fresh));
    }
    // The loop's own rows, ids above the old file's, fill leaves of their own.
    fill_usage(fresh, 2000, kNow - 3600);
    own_rows = 2000;
    handed = c->under_way();
    c.reset();
    fresh = Db();
    // The last of those leaves damaged: the loop's own rows of it are lost.
    own_lost = static_cast<int64_t>(
        test::damage_table_page(usage_db_fixed_path(), "usage_events", 1.0, test::PageDamage::Zeroed).size());
    fs::rename(usage_db_fixed_path(), second);
  }
  auto fresh = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(record_set_aside(*fresh, second.filename().string(), kNow + 3600));
  auto c = take_up(*fresh, handed);
  ASSERT_TRUE(c);
  carry_to_end(*c, *fresh);
  EXPECT_EQ(query(*fresh, "SELECT COUNT(*) FROM usage_events"), want.rows + own_rows - own_lost);
  ASSERT_TRUE(fresh->attach(template_file(), "whole"));
  EXPECT_EQ(query(*fresh,
                  "SELECT COUNT(*) FROM usage_events JOIN whole.usage_events "
                  "USING (id, process_name, bytes_sent, bytes_received, recorded_at)"),
            want.rows);
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find(carried_line(want.rows, static_cast<int64_t>(lost.size()))), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format(" rows of {} into the new usage.db; {} could not be read.", second.filename().string(),
                                 own_lost)),
            std::string::npos)
      << log;
  EXPECT_EQ(query(*fresh, "SELECT COUNT(*) FROM carried_from"), 0);
}

// The loop's own start on a damaged file, and an administrator's second
// name for usage.db while its rows are carried: the loop copies the file
// into one of its own, as always, and the carrying goes on into the copy
// from where its record says, its figures still counting what is not in.
TEST(Carrying, TheLoopGoesOnIntoTheCopyWhenUsageDbGetsASecondName) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  test::write_text(data_dir() / "config.json", R"({"quota_bytes":10737418240,"reset_day":1})");
  fs::copy_file(template_file(), usage_db_fixed_path());
  const std::vector<int64_t> lost =
      test::damage_table_page(usage_db_fixed_path(), "usage_events", 0.4, test::PageDamage::TornWrite);
  const Expected want = expected(template_file(), lost);
  FakeClock clock(kNow);
  MemoryRegistry registry;
  ServiceSteps steps(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
  ASSERT_TRUE(steps.start_before_timers());
  const auto between_passes = [&](int steps_at_most) {
    for (int i = 0; i < steps_at_most && steps.background_step(); ++i)
      std::this_thread::sleep_for(steps.background_rest());
  };
  between_passes(3);
  ASSERT_LT(query(steps.db(), "SELECT COUNT(*) FROM usage_events"), want.rows);
  test::TempDir elsewhere;
  fs::create_hard_link(usage_db_fixed_path(), elsewhere / "backup.db");
  steps.database_names();
  // The decision on the copy reads what was used, carried or not yet.
  steps.decision_engine();
  const std::string decided = test::read_text(service_log_path());
  const size_t line = decided.rfind("] Quota Telemetry: used=");
  ASSERT_NE(line, std::string::npos) << decided;
  EXPECT_EQ(decided.substr(line, decided.find(" / ", line) - line),
            "] Quota Telemetry: used=" + format_bytes(static_cast<uint64_t>(want.cycle)));
  between_passes(10000);
  EXPECT_EQ(query(steps.db(), "SELECT COUNT(*) FROM usage_events"), want.rows);
  EXPECT_TRUE(steps.shutdown());
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find("usage.db has other names ("), std::string::npos) << log;
  EXPECT_NE(log.find(carried_line(want.rows, static_cast<int64_t>(lost.size()))), std::string::npos) << log;
}

// The hourly retention deletes old rows as they arrive, into the same sums
// per day and hour the old file's retention kept (a day both cut into): both
// count, so every period reads what was used but the damaged leaf's rows;
// the desktop's writes meanwhile stay; a figure starting at a renewal, or
// inside a minute, counts what is not carried yet to the second.
TEST(Carrying, RetentionAndTheDesktopsWritesMeanwhileMoveNoFigure) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  const int64_t cutoff = kNow - 40 * kDay;
  const int64_t old_cut = cutoff - 6 * 3600;  // where the old file's retention had got
  {
    auto old = open_usage_db(aside_path());
    ASSERT_TRUE(old);
    fill_usage(*old, 6000);
    auto deleted = prune_before(*old, old_cut);
    ASSERT_TRUE(deleted) << deleted.error();
    ASSERT_GT(*deleted, 0);
    ASSERT_TRUE(old->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  const fs::path whole = data.dir() / "whole.db";
  fs::copy_file(aside_path(), whole);
  const std::vector<int64_t> lost =
      test::damage_table_page(aside_path(), "usage_events", 0.8, test::PageDamage::RandomCells);
  const int64_t renewal = kNow - 3 * kDay - 17;  // a figure that starts inside a minute
  // What each period read before the damage, but the damaged leaf's rows.
  const auto used_from = [&](int64_t from) {
    auto w = Db::open(whole, SQLITE_OPEN_READONLY);
    return static_cast<uint64_t>(expected(whole, lost, from).cycle) + pruned_bytes_since(*w, from).value_or(0);
  };
  const int64_t day = old_cut / kDay * kDay;
  const std::vector<int64_t> periods = {0, day - 15 * kDay, day, kLiveStart, renewal};

  Db fresh = fresh_db();
  // Short batches, so that many go while the retention and the desktop write.
  auto c = take_up(fresh, {}, {kPreviousStart, kNow - kCarryFiguresSpan, {renewal}, 5ms, 20ms});
  ASSERT_TRUE(c);
  int batches = 0;
  do {
    EXPECT_EQ(decision_used(fresh, c.get()), used_from(kLiveStart));
    EXPECT_EQ(decision_used(fresh, c.get(), renewal), used_from(renewal));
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
  ASSERT_GT(batches, 2) << "the rows went in one batch: nothing ran meanwhile";
  ASSERT_TRUE(prune_before(fresh, cutoff));
  for (const int64_t from : periods) {
    auto used = used_since(fresh, from);
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(*used, used_from(from)) << "from " << from;
  }
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM speed_test_results WHERE source = 'manual'"), batches);
  EXPECT_EQ(query(fresh, "SELECT COUNT(*) FROM usage_events WHERE recorded_at < " + std::to_string(cutoff)), 0);
}

}  // namespace
}  // namespace brolt
