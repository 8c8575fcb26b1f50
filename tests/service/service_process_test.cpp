// The real brolt-service program, started as a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/sqlite.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

class ServiceProcessTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path data = dir / "data";
  std::vector<std::pair<std::string, std::string>> env{{"BROLT_DATA_DIR", data.string()},
                                                       {"NOTIFY_SOCKET", ""},
                                                       {"INVOCATION_ID", ""},
                                                       {"BROLT_RUNTIME_DIR", (dir / "run").string()}};
  std::string log() const { return test::read_text(data / "service.log"); }
  void SetUp() override {
    for (auto& kv : test::outside_services_closed()) env.push_back(kv);
  }
};

TEST_F(ServiceProcessTest, StandaloneCreatesDatabaseAndStopsCleanlyOnSigterm) {
  for (const char* verb : {"standalone", "--daemon"}) {
    test::TempDir run_dir;
    test::ChildProcess child({BROLT_SERVICE_BIN, verb}, env, run_dir.path());
    ASSERT_TRUE(test::eventually([&] { return log().find("[RETENTION] Pruned") != std::string::npos; }, 60s)) << log();
    EXPECT_NE(log().find("] Brolt Windows Service loop starting.\n"), std::string::npos);
    EXPECT_NE(log().find("SQLite database initialized. journal_mode=wal"), std::string::npos);

    auto db = Db::open(data / "usage.db", SQLITE_OPEN_READONLY);
    ASSERT_TRUE(db);
    auto mode = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->col_text(0), "wal");

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(60s), 0);
    const std::string text = log();
    auto flushing = text.rfind("Shutdown requested. Flushing remaining deltas...");
    auto stopped = text.rfind("Brolt Windows Service stopped cleanly.");
    ASSERT_NE(flushing, std::string::npos);
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_LT(flushing, stopped);
    EXPECT_NE(child.out().find("] Brolt Windows Service stopped cleanly.\n"), std::string::npos);
    fs::remove(data / "service.log");
  }
}

// A second loop waits a little for the lock, then exits non-zero so that a
// service manager would try again later.
TEST_F(ServiceProcessTest, SecondLoopRefusesToRun) {
  test::ChildProcess first({BROLT_SERVICE_BIN, "daemon"}, env, dir.path());
  ASSERT_TRUE(test::eventually([&] { return log().find("[RETENTION] Pruned") != std::string::npos; }, 60s));
  test::ChildProcess second({BROLT_SERVICE_BIN, "standalone"}, env, dir.path());
  EXPECT_EQ(second.wait(30s), 1);
  EXPECT_NE(log().find("Another Brolt service loop is already running or its lock cannot be taken ("),
            std::string::npos);
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(60s), 0);
}

// A database that exists but cannot be opened (here: locked by another
// program) ends the loop before anything else, with a non-zero exit.
TEST_F(ServiceProcessTest, DatabaseFailureEndsTheLoopBeforeAnythingElse) {
  fs::create_directories(data);
  auto holder = Db::open(data / "usage.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE t(x); BEGIN EXCLUSIVE;"));
  test::write_text(data / "turbo_apps.json", "[]");
  test::ChildProcess child({BROLT_SERVICE_BIN, "standalone"}, env, dir.path());
  EXPECT_EQ(child.wait(30s), 1);
  const std::string text = log();
  EXPECT_NE(text.find("] Database init failed: Failed to set WAL mode: database is locked"), std::string::npos) << text;
  EXPECT_NE(text.find("] The service loop cannot start without its database: "), std::string::npos) << text;
  EXPECT_EQ(text.find("Shutdown requested"), std::string::npos);
  EXPECT_EQ(text.find("moved aside"), std::string::npos);  // a lock is no corruption
  EXPECT_TRUE(fs::exists(data / "turbo_apps.json"));       // the clean-up never ran
}

TEST_F(ServiceProcessTest, NoVerbOutsideTheServiceManagerReportsAndExitsZero) {
  for (const char* arg : {"", "not-a-verb"}) {
    std::vector<std::string> argv{BROLT_SERVICE_BIN};
    if (*arg) argv.push_back(arg);
    test::ChildProcess child(argv, env, dir.path());
    EXPECT_EQ(child.wait(60s), 0);
    EXPECT_TRUE(child.err().starts_with("Failed to start service dispatcher: ")) << child.err();
    EXPECT_FALSE(fs::exists(data / "usage.db"));
  }
}

TEST_F(ServiceProcessTest, UnderTheServiceManagerNotifiesReadyAndStopsOnSigterm) {
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / "notify").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto svc_env = env;
  svc_env[1] = {"NOTIFY_SOCKET", path};
  test::ChildProcess child({BROLT_SERVICE_BIN}, svc_env, dir.path());
  char buf[256] = {};
  ssize_t n = ::recv(sock, buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("READY=1"), std::string::npos);
  ASSERT_TRUE(test::eventually([&] { return log().find("[RETENTION] Pruned") != std::string::npos; }, 60s));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(60s), 0);
  EXPECT_NE(log().find("Brolt Windows Service stopped cleanly."), std::string::npos);
  ::close(sock);
}

}  // namespace
}  // namespace brolt
