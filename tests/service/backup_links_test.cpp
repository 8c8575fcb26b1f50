// An administrator's hard-link backup (`cp -al`) of the data folder while the
// real service runs: every file of ours gets a file of its own within a pass,
// the backup keeping the old ones, and the programs go on with them: a desktop
// user saves a plan, the next start decides with it, the log grows, and what
// another writer put in the registry store stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "common/files.h"
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/desktop_answers.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

TEST(BackupLinksWhileTheServiceRuns, EveryFileOfOursGetsANameOfItsOwnAndNothingIsLost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a desktop user";
  test::DataDirFixture data;
  ASSERT_EQ(::chmod(data.dir().c_str(), 0755), 0);
  const fs::path dir = data_dir();
  fs::create_directories(dir);
  const unsigned first_day = test::reset_day_away_from_today() == 15 ? 16 : test::reset_day_away_from_today();
  const std::string first_plan = fmt::format(R"({{"quota_bytes":107374182400,"reset_day":{}}})", first_day);
  test::write_text(config_path(), first_plan);
  // Another writer's value in the registry store.
  auto registry = make_file_registry(registry_store_path(), data.dir() / "other-run/registry.lock");
  ASSERT_TRUE(registry->set_value(Hive::LocalMachine, "Software\\Another", "kept", std::string("yes")));
  // A member's private file linked in at a name of ours: never copied.
  const fs::path private_file = data.dir() / "member-private";
  test::write_text(private_file, R"({"secret":1})");
  ASSERT_EQ(::chown(private_file.c_str(), 65534, 100), 0);
  ASSERT_EQ(::chmod(private_file.c_str(), 0600), 0);
  fs::create_hard_link(private_file, optimizer_snapshot_path());
  const auto log = [] { return fs::exists(service_log_path()) ? test::read_text(service_log_path()) : ""; };

  test::TempDir out;
  {
    test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, {}, out.path());
    ASSERT_TRUE(test::eventually([&] { return log().find("[RETENTION] ") != std::string::npos; }, 60s)) << log();
    EXPECT_NE(log().find("optimizer_snapshot.json has other names (" + optimizer_snapshot_path().string() +
                         " has 2 links, and the group may not read it); it is left as it is, and not read."),
              std::string::npos)
        << log();

    const fs::path backup = data.dir() / "backup";
    test::ChildProcess cp({"cp", "-al", dir.string(), backup.string()}, {}, out.path());
    ASSERT_EQ(cp.wait(60s), 0) << cp.err();
    const std::string backed_up_log = test::read_text(backup / "service.log");
    for (const char* name : {"config.json", "registry.json", "service.log", "device_id"}) {
      SCOPED_TRACE(name);
      if (!fs::exists(backup / name)) continue;  // made only when needed
      // The line follows the file's new name.
      const std::string line = fmt::format(
          "{} has other names ({} has 2 links); its content was copied into a file of its own, and the other names "
          "keep the old one.",
          name, (dir / name).string());
      EXPECT_TRUE(test::eventually([&] { return log().find(line) != std::string::npos; }, 30s)) << log();
      EXPECT_EQ(fs::hard_link_count(dir / name), 1u);
      EXPECT_EQ(fs::hard_link_count(backup / name), 1u);  // the backup keeps the old file alone
    }
    EXPECT_EQ(test::read_text(backup / "config.json"), first_plan);
    // The member's file stays as it was: two names, theirs alone.
    struct stat st {};
    ASSERT_EQ(::stat(optimizer_snapshot_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(fs::hard_link_count(private_file), 3u);  // its own, ours, the backup's

    // A desktop user saves a plan of 50 GB renewing on the 15th.
    auto answers = test::desktop_user_calls(
        data, {R"({"id":1,"window":"main","command":"save_quota_plan","args":{"isUnlimited":false,"quotaGb":50,)"
               R"("resetDay":15}})"});
    EXPECT_EQ(answers[1]["ok"], true) << answers[1].dump();
    auto saved = nlohmann::json::parse(test::read_text(config_path()), nullptr, false);
    EXPECT_EQ(saved.value("quota_bytes", uint64_t{0}), 50ull << 30) << saved.dump();
    EXPECT_EQ(saved.value("reset_day", 0), 15) << saved.dump();
    EXPECT_EQ(test::read_text(backup / "config.json"), first_plan);
    EXPECT_EQ(test::read_text(backup / "service.log").size(), backed_up_log.size());

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60s), 0) << log();
  }

  // The next start decides with the plan the desktop saved, in a log that grows.
  const size_t mark = log().size();
  {
    test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, {}, out.path());
    ASSERT_TRUE(test::eventually([&] { return log().find("Quota Telemetry: used=", mark) != std::string::npos; }, 60s))
        << log().substr(mark);
    const std::string since = log().substr(mark);
    EXPECT_NE(since.find(" / quota=50.00 GB | "), std::string::npos) << since;
    EXPECT_TRUE(std::regex_search(since, std::regex(R"(Billing Cycle: \d{4}-\d{2}-15 to \d{4}-\d{2}-15 )"))) << since;
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60s), 0) << log().substr(mark);
  }

  // Another writer's value is still there, and the store takes new ones.
  EXPECT_EQ(registry->get_string(Hive::LocalMachine, "Software\\Another", "kept"), "yes");
  ASSERT_TRUE(registry->set_value(Hive::LocalMachine, "Software\\Another", "later", uint32_t{2}));
  EXPECT_EQ(registry->get_string(Hive::LocalMachine, "Software\\Another", "kept"), "yes");
  EXPECT_EQ(fs::hard_link_count(registry_store_path()), 1u);
}

}  // namespace
}  // namespace brolt
