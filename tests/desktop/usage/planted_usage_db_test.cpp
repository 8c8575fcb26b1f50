// usage.db as another account of the users' group can leave it in the shared
// data folder. The desktop refuses each entry as the service does: every
// usage command answers, those that read the figures or the histories with
// the refusal (the pages say they cannot be read), and nothing is written, neither
// there nor where a link leads, by the start's upkeep, a quota alert, a
// dismissal or a manual speed test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <future>
#include <thread>

#include "common/clock.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/quota/quota_alerts.h"
#include "desktop/core/usage/start_maintenance.h"
#include "desktop/core/usage/usage_db_access.h"
#include "service/usage_db.h"
#include "tests/support/planted_db.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint64_t kGiB = 1ull << 30;

class PlantedUsageDb : public test::UsageDbTest {
 protected:
  void SetUp() override {
    UsageDbTest::SetUp();
    auto registry = std::make_shared<CommandRegistry>();
    install_usage_commands(*registry);
    install_quota_commands(*registry);
    install_measurement_commands(*registry);
    dispatcher_ = std::make_unique<CommandDispatcher>(registry);
    fs::create_directories(db_path().parent_path());
    test::write_text(config_path(), R"({"quota_bytes":1073741824,"reset_day":1,"quota_setup_completed":true})");
    clock_.set_unix(static_cast<int64_t>(std::time(nullptr)));
  }

  CommandAnswer call(const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    dispatcher_->dispatch({name, std::move(args), "dashboard"},
                          [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    return answer.get();
  }

  // A FIFO that holds an open is let go: opened for writing, then closed.
  void let_fifos_go() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::string p = db_path().string() + suffix;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
      int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }

  // Runs `step` on a thread of its own. False when it has not ended after
  // far longer than any step takes (a hang); the FIFOs are then let go until
  // it ends, so that the case fails rather than the test waiting for ever.
  bool ends(const std::function<void()>& step) {
    std::promise<void> done;
    auto ended = done.get_future();
    std::thread t([&] {
      step();
      done.set_value();
    });
    const bool in_time = ended.wait_for(60s) == std::future_status::ready;
    while (ended.wait_for(100ms) != std::future_status::ready) let_fifos_go();
    t.join();
    return in_time;
  }

  // The data folder's usage.db entries.
  std::map<std::string, std::string> usage_db_entries() {
    auto all = test::folder_contents(db_path().parent_path());
    std::erase_if(all, [](const auto& e) { return !fs::path(e.first).filename().string().starts_with("usage.db"); });
    return all;
  }

  FakeClock clock_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(PlantedUsageDb, EveryEntryIsRefusedAnswersAtOnceAndNothingIsWritten) {
  struct Command {
    const char* name;
    json args;
    bool refused;  // answers the refusal; the others answer as without figures
  };
  const std::vector<Command> commands = {
      {"get_network_usage_totals", json::object(), true},
      {"get_quota_and_pause_status", json::object(), true},
      {"get_windows_update_delayer_status", json::object(), true},
      {"get_daily_device_usage_rollup", json::object(), true},
      {"get_latency_history", json::object(), true},
      {"get_speed_test_history", json::object(), true},
      {"get_latest_outage_notification", json::object(), false},
      {"get_outage_detector_status", json::object(), false},
      {"check_desktop_beta_signals", json::object(), false},
      {"dismiss_outage_notification", {{"notificationId", 1}}, true},
      {"trigger_manual_speed_test", json::object(), true},
  };
  const QuotaAlertInput at_95{clock_.unix_secs() - 86400, 95.0, std::nullopt, 1 * kGiB, kGiB * 95 / 100};

  for (const auto& c : test::planted_dbs()) {
    SCOPED_TRACE(c.name);
    test::TempDir elsewhere;
    for (const auto& [path, kind] : usage_db_entries()) fs::remove_all(path);
    c.plant(db_path(), elsewhere.path());
    const auto planted = usage_db_entries();
    const auto untouched = test::folder_contents(elsewhere.path());

    // A step that hangs fails the case, which goes no further.
    const auto ends_in_time = [&](const std::string& step, const std::function<void()>& run) {
      const bool in_time = ends(run);
      EXPECT_TRUE(in_time) << step << " hangs";
      return in_time;
    };
    [&] {
      if (!ends_in_time("the start's upkeep", [&] { run_desktop_start_maintenance(clock_); })) return;
      if (!ends_in_time("the quota alert", [&] { check_quota_alerts(nullptr, at_95); })) return;
      for (const auto& cmd : commands) {
        CommandAnswer a;
        if (!ends_in_time(cmd.name, [&] { a = call(cmd.name, cmd.args); })) return;
        if (cmd.refused) {
          EXPECT_FALSE(a.ok) << cmd.name << ": " << a.value;
          EXPECT_NE(a.value.find(c.reason), std::string::npos) << cmd.name << ": " << a.value;
        } else {
          EXPECT_TRUE(a.ok) << cmd.name << ": " << a.value;
        }
      }
    }();

    EXPECT_EQ(usage_db_entries(), planted);
    EXPECT_EQ(test::folder_contents(elsewhere.path()), untouched);
  }
}

// A data folder reached through a link its owner made (a /var moved to
// another disk) is no planted entry: both programs use the database there.
TEST(LinkedDataFolder, BothProgramsUseTheDatabaseThere) {
  test::DataDirFixture data;
  const fs::path disk = data.dir() / "disk";
  fs::create_directories(disk / "brolt");
  fs::create_directory_symlink(disk, data.dir() / "var");
  data.env().set("BROLT_DATA_DIR", (data.dir() / "var" / "brolt").string());
  FakeClock clock(static_cast<int64_t>(std::time(nullptr)));

  auto service = open_loop_usage_db(usage_db_fixed_path(), clock);
  ASSERT_TRUE(service) << service.error();
  ASSERT_TRUE(service->exec(fmt::format(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('p', 1, 2, {})",
      clock.unix_secs())));
  run_desktop_start_maintenance(clock);
  auto desktop = open_usage_db_readwrite();
  ASSERT_TRUE(desktop) << desktop.error();
  ASSERT_TRUE(desktop->exec(fmt::format(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('q', 3, 4, {})",
      clock.unix_secs())));
  auto reader = open_usage_db_readonly();
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->query_int64("SELECT SUM(bytes_sent + bytes_received) FROM usage_events").value_or(-1), 10);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(disk / "brolt" / "usage.db")));
  EXPECT_TRUE(fs::is_symlink(data.dir() / "var"));
}

}  // namespace
}  // namespace brolt
