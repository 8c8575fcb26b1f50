#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <future>

#include "common/clock.h"
#include "common/shared_db.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/quota/quota_alerts.h"
#include "desktop/core/quota/quota_pause_status.h"
#include "desktop/core/quota/update_delayer.h"
#include "desktop/core/usage/outage_notices.h"
#include "desktop/core/usage/start_maintenance.h"
#include "platform/testing/memory_registry.h"
#include "platform/update_pause.h"
#include "service/outage_reports.h"
#include "tests/support/damaged_db.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using nlohmann::json;

constexpr int64_t kGiB = 1LL << 30;

// The desktop's usage figures over a usage.db whose table pages are damaged:
// each answers SQLite's error, which the pages show, where they used to
// answer success with every figure 0. The same data whole answers its figures.
class DamagedUsageDb : public test::UsageDbTest {
 protected:
  void SetUp() override {
    UsageDbTest::SetUp();
    auto registry = std::make_shared<CommandRegistry>();
    install_usage_commands(*registry);
    dispatcher_ = std::make_unique<CommandDispatcher>(registry);
    test::write_text(config_path(), R"({"quota_bytes":107374182400,"reset_day":1,"quota_setup_completed":true})");
    clock_.set_unix(now_);
    // 2.2 GiB today, in enough rows for the table to need an interior root.
    Db db = make_db();
    add_usage(db, "chrome.exe", 2 * kGiB, kGiB / 5, now_);
    test::add_usage_rows(db, 5000, now_);
  }

  CommandAnswer call(std::string name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    dispatcher_->dispatch({std::move(name), std::move(args), "dashboard"},
                          [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    return future.get();
  }
  Result<QuotaAndPauseStatus> quota_status() {
    return read_quota_and_pause_status(QuotaPauseEnv{registry_, clock_, nullptr, [] { return true; }});
  }

  const int64_t now_ = static_cast<int64_t>(std::time(nullptr));
  FakeClock clock_;
  MemoryRegistry registry_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(DamagedUsageDb, TotalsAndQuotaStatusAnswerTheErrorNotZeros) {
  // A copy of the whole file, made while nothing holds it open, is damaged.
  const fs::path damaged = db_path().parent_path() / "damaged.db";
  fs::copy_file(db_path(), damaged);
  test::damage_usage_events_root(damaged);

  CommandAnswer whole = call("get_network_usage_totals");
  ASSERT_TRUE(whole.ok) << whole.value;
  EXPECT_GE(json::parse(whole.value)["today_bytes"].get<uint64_t>(), 2 * kGiB + kGiB / 5);
  ASSERT_TRUE(quota_status()) << quota_status().error();
  EXPECT_GE(quota_status()->used_bytes, 2 * kGiB + kGiB / 5);

  data_.env().set("BROLT_DB_PATH", damaged.string());
  for (const char* timeframe : {"daily", "monthly"}) {
    SCOPED_TRACE(timeframe);
    CommandAnswer a = call("get_network_usage_totals", {{"timeframe", timeframe}});
    EXPECT_FALSE(a.ok) << a.value;
    EXPECT_EQ(a.value, "Failed to query usage totals: database disk image is malformed");
  }
  auto status = quota_status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Failed to query cycle usage: database disk image is malformed");
  auto delayer = read_update_delayer_status(registry_, clock_);
  ASSERT_FALSE(delayer);
  EXPECT_EQ(delayer.error(), status.error());
  // Absorb Quota Now cannot tell whether the quota is at risk: it refuses
  // and the pause stays.
  ASSERT_TRUE(write_update_pause(registry_, "2025-06-01T00:00:00Z", "2025-07-01T00:00:00Z"));
  Status unpause = unpause_for_quota_burn(registry_, clock_);
  EXPECT_EQ(unpause.error(), status.error());
  EXPECT_TRUE(registry_.get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue));

  // No database at all is no failure: nothing recorded yet.
  data_.env().set("BROLT_DB_PATH", (db_path().parent_path() / "none.db").string());
  CommandAnswer none = call("get_network_usage_totals");
  ASSERT_TRUE(none.ok) << none.value;
  EXPECT_EQ(json::parse(none.value)["today_bytes"], 0);
  EXPECT_TRUE(quota_status());

  // Nor is an empty one, which a desktop's write left before the service
  // ever ran: its missing tables hold nothing yet, and reading adds none.
  const fs::path empty = db_path().parent_path() / "empty.db";
  test::write_text(empty, "");
  data_.env().set("BROLT_DB_PATH", empty.string());
  for (const char* name :
       {"get_network_usage_totals", "get_latency_history", "get_speed_test_history", "get_daily_device_usage_rollup"}) {
    CommandAnswer a = call(name);
    EXPECT_TRUE(a.ok) << name << ": " << a.value;
  }
  EXPECT_EQ(json::parse(call("get_network_usage_totals").value)["lifetime_bytes"], 0);
  EXPECT_TRUE(quota_status());
  EXPECT_EQ(fs::file_size(empty), 0u);
}

// Sums read whole before the file was damaged under the running program no
// longer stand for it either.
TEST_F(DamagedUsageDb, DamageAfterAGoodReadIsAnsweredToo) {
  ASSERT_TRUE(call("get_network_usage_totals").ok);
  {
    Db db = make_db();
    add_usage(db, "late.exe", 1, 1, now_ + 1);
  }
  test::damage_usage_events_root(db_path());
  CommandAnswer a = call("get_network_usage_totals");
  EXPECT_FALSE(a.ok) << a.value;
  EXPECT_EQ(a.value, "Failed to query usage totals: database disk image is malformed");
}

// Each of the desktop's connections that meets the damage tells the service
// through the mark beside the file; a read of the sound file leaves none.
TEST_F(DamagedUsageDb, EachConnectionThatMeetsTheDamageLeavesTheServicesMark) {
  const fs::path mark = fs::path(db_path().string() + kDamageMarkSuffix);
  const auto there = [&] {
    std::error_code ec;
    return fs::exists(fs::symlink_status(mark, ec));
  };
  ASSERT_TRUE(call("get_network_usage_totals").ok);
  ASSERT_TRUE(quota_status());
  EXPECT_FALSE(there());
  test::damage_usage_events_root(db_path());
  EXPECT_FALSE(call("get_network_usage_totals").ok);
  struct stat st {};
  ASSERT_EQ(::lstat(mark.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  fs::remove(mark);
  EXPECT_FALSE(quota_status());
  EXPECT_TRUE(there());
}

// The desktop writes nothing into a damaged file, which the service moves
// aside as it was: its start-up upkeep (the index, the `source` column the
// service's schema lacks, the trim), the quota alerts' tables, a dismissal
// and the usage commands leave the file and its log byte for byte.
TEST_F(DamagedUsageDb, TheDesktopLeavesADamagedFileAsItWas) {
  {
    Db db = make_db();
    ASSERT_TRUE(ensure_outage_history_table(db));
  }
  test::damage_usage_events_root(db_path());
  // A change the service committed to its log and no checkpoint copied yet.
  {
    auto db = Db::open(db_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db) << db.error();
    sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_TRUE(db->exec("INSERT INTO system_info VALUES ('k', 'v', 1)"));
  }
  const fs::path wal = db_path().string() + "-wal";
  const std::string file = test::read_text(db_path());
  const std::string log = test::read_text(wal);
  ASSERT_FALSE(log.empty());
  // Each call meets the file as it was; nothing holds it open in between.
  const auto put_back = [&] {
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(db_path().string() + suffix);
    test::write_text(db_path(), file);
    test::write_text(wal, log);
  };

  const QuotaAlertInput at_95{now_ - 86400, 95.0, std::nullopt, 100 * kGiB, 95 * kGiB};
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"start-up upkeep", [&] { run_desktop_start_maintenance(clock_); }},
      {"quota alerts", [&] { check_quota_alerts(nullptr, at_95); }},
      {"quota status", [&] { EXPECT_FALSE(quota_status()); }},
      {"usage totals", [&] { EXPECT_FALSE(call("get_network_usage_totals").ok); }},
      {"outage dismissal", [] { EXPECT_FALSE(dismiss_outage(1)); }},
  };
  for (const auto& [name, run] : calls) {
    put_back();
    run();
    EXPECT_TRUE(test::read_text(db_path()) == file) << name << " wrote into the file";
    EXPECT_TRUE(fs::exists(wal) && test::read_text(wal) == log) << name << " changed its log";
  }
}

// Past the size the check reads whole, the damage shows only when the
// upkeep's trim meets it, and undoes all the upkeep did before.
TEST_F(DamagedUsageDb, UpkeepOfALargeFileUndoesItselfAtTheDamage) {
  {
    Db db = make_db();
    add_usage(db, "old.exe", 1, 1, now_ - 120 * 86400);  // older than any cycle the trim keeps
    // Values of 4,000 bytes, past the size a check reads whole.
    ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(kWholeCheckMaxBytes / 4000 + 1) +
                        ") INSERT INTO system_info SELECT 'pad' || i, zeroblob(4000), 0 FROM n;"));
  }
  test::damage_usage_events_root(db_path());
  const std::string file = test::read_text(db_path());
  ASSERT_GT(file.size(), kWholeCheckMaxBytes);
  const fs::path wal = db_path().string() + "-wal";
  ASSERT_FALSE(fs::exists(wal));
  run_desktop_start_maintenance(clock_);
  EXPECT_TRUE(test::read_text(db_path()) == file);
  EXPECT_EQ(fs::exists(wal) ? fs::file_size(wal) : 0, 0u);  // an empty log is what any reader makes
}

}  // namespace
}  // namespace brolt
