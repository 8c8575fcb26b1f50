// The real brolt-service program, started as a child process.
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "common/sqlite.h"
#include "testing/servers/test_certificate.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_db.h"
#include "tests/support/sqlite_locks.h"
#include "tests/support/test_env.h"
#include "tests/support/veth_namespaces.h"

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
                                                       {"BROLT_RUNTIME_DIR", (dir / "run").string()},
                                                       {"BROLT_STATE_DIR", (dir / "state").string()}};
  std::string log() const { return test::read_text(data / "service.log"); }
  void SetUp() override {
    for (auto& kv : test::outside_services_closed()) env.push_back(kv);
  }
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// The locks SQLite keeps for the service's connection, as another process
// sees them: the database's shared range and the -shm dead-man byte.
void expect_service_locks(const fs::path& db, pid_t service, const char* when) {
  EXPECT_EQ(test::db_shared_lock_holder(db), service) << when;
  EXPECT_EQ(test::shm_lock_holder(db), service) << when;
}

// The default data group runs the folder grant beside the open database: at
// the start, when the first settings file is written, when a settings file
// is repaired; and a damaged database's replacement is given the group's
// rights as it is made. The service's locks outlast every one of them.
TEST_F(ServiceProcessTest, ItsDatabaseLocksOutliveEveryFolderGrant) {
  const group* users = ::getgrnam("users");
  ASSERT_NE(users, nullptr);
  const gid_t users_gid = users->gr_gid;
  env.emplace_back("BROLT_DATA_GROUP", "");  // the default, "users"
  const fs::path db = data / "usage.db";
  const std::string first_pass = "[RETENTION] Pruned";
  {
    test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, env, dir.path());
    ASSERT_TRUE(test::eventually([&] { return log().find(first_pass) != std::string::npos; }, 60s)) << log();
    ASSERT_TRUE(fs::exists(data / "config.json"));
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    ASSERT_EQ(st.st_gid, users_gid) << "the folder grant did not run";
    expect_service_locks(db, service.pid(), "after the start and the first settings file");

    // A wrong type is repaired in the file, and the folder granted again;
    // the repair is a change the settings check then sees in turn.
    const std::string seen = "[Policy Manager] config.json change detected";
    const size_t before = count_of(log(), seen);
    ASSERT_TRUE(write_file_atomic(data / "config.json", R"({"quota_bytes": "140"})", 0664));
    ASSERT_TRUE(test::eventually(
        [&] { return fs::exists(data / "config.json.bak") && count_of(log(), seen) >= before + 2; }, 60s))
        << log();
    expect_service_locks(db, service.pid(), "after a settings repair");
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60s), 0);
  }
  {
    auto made = Db::open(db, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(made);
    test::add_usage_rows(*made, 5000, 1000);
    test::damage_usage_events_root(*made, db);
  }
  test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, env, dir.path());
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::string text = log();
        return text.find("moved aside as usage.db.corrupt-") != std::string::npos && count_of(text, first_pass) >= 2;
      },
      60s))
      << log();
  expect_service_locks(db, service.pid(), "after a damaged database was replaced");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(60s), 0);
}

// Another program's short commits, each on a connection of its own as the
// desktop makes them, while the service flushes the traffic it captures:
// after the stop, every one of them and every row the service logged are in
// the database.
TEST_F(ServiceProcessTest, AnotherProgramsShortCommitsAllOutlastTheServicesWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "the kernel capture and the traffic's network namespace need root";
  env.emplace_back("BROLT_DATA_GROUP", "");  // the default, "users"
  const fs::path db = data / "usage.db";
  test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, env, dir.path());
  ASSERT_TRUE(test::eventually([&] { return log().find("[RETENTION] Pruned") != std::string::npos; }, 60s)) << log();
  if (log().find("Running in polling mode.") != std::string::npos) GTEST_SKIP() << "no kernel capture here";

  // Traffic that leaves through an interface: datagrams into an ifb device
  // (which drops them), in a network namespace of its own.
  const fs::path generator = fs::path(BROLT_SERVICE_BIN).parent_path() / "testing/servers/brolt-test-traffic";
  const fs::path sender = dir / fmt::format("dl{}-send", ::getpid());
  fs::copy_file(generator, sender, fs::copy_options::overwrite_existing);
  fs::permissions(sender, fs::perms::owner_all);
  test::ChildProcess traffic(
      {"unshare", "--net", "sh", "-c",
       "ip link add d0 type ifb && ip addr add 10.77.0.1/24 dev d0 && ip link set d0 up || exit 1\n"
       "while :; do \"$0\" udp-send 10.77.0.2 9 100 1000 > /dev/null || exit 1; sleep 0.2; done",
       sender.string()},
      {}, dir.path());
  const std::string flushed = "] Flushed ";
  ASSERT_TRUE(test::eventually([&] { return count_of(log(), flushed) > 0; }, 60s)) << log() << traffic.err();

  constexpr int kCommits = 150;
  size_t flushes = count_of(log(), flushed);
  for (int i = 0; i < kCommits; ++i) {
    {
      auto other = Db::open(db, SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(other);
      ASSERT_TRUE(other->busy_timeout(5000));
      auto insert = other->prepare(
          "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
          "VALUES ('another-program', ?1, 0, strftime('%s', 'now'))");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind_all(i).run());
    }
    // After each third of the commits, a flush of the service's.
    if (i % 50 == 49 && i + 1 < kCommits) {
      ASSERT_TRUE(test::eventually([&] { return count_of(log(), flushed) > flushes; }, 60s)) << log();
      flushes = count_of(log(), flushed);
    }
  }
  expect_service_locks(db, service.pid(), "after the other program's commits");
  service.signal(SIGTERM);
  ASSERT_EQ(service.wait(120s), 0) << log();

  // Every row the service says it wrote.
  const std::string text = log();
  int64_t logged = 0;
  for (size_t at = text.find(flushed); at != std::string::npos; at = text.find(flushed, at + 1))
    logged += std::atoll(text.c_str() + at + flushed.size());
  auto check = Db::open(db, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(check);
  auto count = [&](const char* sql) { return check->query_int64(sql).value_or(-1); };  // -1: the file is damaged
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_events WHERE process_name = 'another-program'"), kCommits);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT bytes_sent) FROM usage_events WHERE process_name = 'another-program'"),
            kCommits);
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_events WHERE process_name <> 'another-program'"), logged);
  EXPECT_GT(logged, 0);
}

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

// A machine zone file that names no zone is logged once in the service's
// whole run; a copy of a zone's file is a zone and is not logged.
TEST_F(ServiceProcessTest, ZoneFileThatNamesNoZoneIsLoggedOnceARun) {
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "a copy" : "not a zone file");
    test::TempDir zone_dir;
    const fs::path zone_file = zone_dir / "localtime";
    test::write_text(zone_file, copy ? test::read_text(test::zone_file("Asia/Tokyo")) : "Asia/Tokyo\n");
    auto with_zone = env;
    with_zone.emplace_back("BROLT_LOCALTIME_FILE", zone_file.string());
    test::ChildProcess child({BROLT_SERVICE_BIN, "standalone"}, with_zone, dir.path());
    ASSERT_TRUE(test::eventually([&] { return log().find("[RETENTION] Pruned") != std::string::npos; }, 60s)) << log();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(60s), 0);
    const std::string text = log();
    EXPECT_EQ(count_of(text, "[Time Zone]"), copy ? 0U : 1U) << text;
    if (!copy) {
      EXPECT_NE(text.find("] [Time Zone] " + zone_file.string() + " is not a zone file; using UTC\n"),
                std::string::npos)
          << text;
    }
    fs::remove(data / "service.log");
  }
}

// A FIFO as the machine's zone file (no writer: whoever opens it waits for
// ever), at the fixed path: the decision refuses it for UTC and ends, as
// neither its time stamps nor the certificate check of its telemetry over
// HTTPS let libc read the file. /etc is an overlay of this test's own (the
// test CA its trust store), in a mount namespace of its own.
TEST_F(ServiceProcessTest, DecisionEndsWithAFifoAsTheMachinesZoneFile) {
  test::TestCertificate certificate(dir / "ca.pem", "localhost");
  // `program` in a mount namespace whose /etc is an overlay with the test CA
  // as its trust store and a FIFO as its zone file.
  int overlays = 0;
  auto with_fifo_zone = [&](const std::vector<std::string>& program) {
    const fs::path overlay = dir / fmt::format("etc-overlay-{}", overlays++);
    fs::create_directories(overlay);
    std::vector<std::string> argv{"unshare"};
    if (::geteuid() != 0) argv.emplace_back("--map-root-user");
    argv.insert(argv.end(), {"--mount", "sh", "-c",
                             "set -e\n"
                             "mount -t tmpfs brolt-etc \"$1\"\n"
                             "mkdir \"$1/upper\" \"$1/work\"\n"
                             "mount -t overlay brolt-etc -o \"lowerdir=/etc,upperdir=$1/upper,workdir=$1/work\" /etc\n"
                             "cp \"$2\" /etc/ssl/certs/ca-certificates.crt\n"
                             "rm -f /etc/localtime\n"
                             "mkfifo /etc/localtime\n"
                             "shift 2\n"
                             "exec \"$@\"",
                             "sh", overlay.string(), certificate.ca_file().string()});
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
  };
  {
    test::ChildProcess can(with_fifo_zone({"test", "-p", "/etc/localtime"}), {}, dir.path());
    if (can.wait(30s) != 0) GTEST_SKIP() << "no mount namespace with an overlay here: " << can.err();
  }

  httplib::SSLServer backend(certificate.cert(), certificate.key());
  std::atomic<int> telemetry{0};
  backend.Post("/rest/v1/rpc/submit_quota_telemetry", [&](const httplib::Request&, httplib::Response& res) {
    telemetry++;
    res.set_content("null", "application/json");
  });
  const int port = backend.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { backend.listen_after_bind(); });
  struct Stop {
    httplib::SSLServer& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{backend, serving};

  // A plan that holds updates whatever the day (a pause is written, its
  // times formatted), with telemetry on.
  fs::create_directories(data);
  test::write_text(data / "config.json",
                   R"({"broadband_mode": "capped", "quota_bytes": 1073741824, "reset_day": 1,)"
                   R"( "quota_setup_completed": true, "telemetry_opt_in": true, "isp": "Test ISP"})");
  auto fixed_zone = env;
  fixed_zone.emplace_back("BROLT_LOCALTIME_FILE", "");  // unset: /etc/localtime
  fixed_zone.emplace_back("TZ", "");                    // unset: libc's default is that file too
  fixed_zone.emplace_back("BROLT_BACKEND_URL", fmt::format("https://127.0.0.1:{}", port));
  test::ChildProcess child(with_fifo_zone({BROLT_SERVICE_BIN, "decision"}), fixed_zone, dir.path());
  ASSERT_EQ(child.wait(60s), 0) << child.err() << log();
  const std::string text = log();
  EXPECT_NE(text.find("] [Time Zone] /etc/localtime is not a regular file; using UTC\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] Decision: "), std::string::npos) << text;
  EXPECT_NE(test::read_text(data / "registry.json").find("\"PauseFeatureUpdatesEndTime\""), std::string::npos);
  EXPECT_EQ(telemetry.load(), 1);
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

TEST_F(ServiceProcessTest, NoVerbOutsideTheServiceManagerReportsAndFails) {
  test::ChildProcess child({BROLT_SERVICE_BIN}, env, dir.path());
  EXPECT_EQ(child.wait(60s), 1);
  EXPECT_TRUE(child.err().starts_with("Failed to start service dispatcher: ")) << child.err();
  EXPECT_NE(child.err().find("man brolt-service"), std::string::npos) << child.err();
  EXPECT_FALSE(fs::exists(data / "usage.db"));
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

// A desktop user can hold usage.db's write lock (the file is group-writable):
// held across a stop, the usage of the run must not vanish behind a clean
// stop. It is kept in the service's own folder and counted after the next start.
TEST_F(ServiceProcessTest, UsageALockKeptFromTheFinalFlushIsCountedAfterTheNextStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the kernel capture needs root";
  const fs::path generator = fs::path(BROLT_SERVICE_BIN).parent_path() / "testing/servers/brolt-test-traffic";
  ASSERT_TRUE(fs::exists(generator)) << generator;
  // Copies under names of this test alone, so traffic of tests beside it cannot mix in.
  auto program = [&](const std::string& role) {
    fs::path p = dir / fmt::format("bl{}-{}", ::getpid(), role);
    fs::copy_file(generator, p, fs::copy_options::overwrite_existing);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  };
  const fs::path server_bin = program("srv"), client_bin = program("get");
  // Over a veth pair: what stays on loopback is not usage.
  test::VethNamespaces ns;
  auto made = ns.create();
  ASSERT_TRUE(made) << made.error();
  const std::string server_address = ns.address(test::VethNamespaces::kA);

  auto service =
      std::make_unique<test::ChildProcess>(std::vector<std::string>{BROLT_SERVICE_BIN, "standalone"}, env, dir.path());
  ASSERT_TRUE(test::eventually([&] { return log().find("[RETENTION] Pruned") != std::string::npos; }, 60s)) << log();
  if (log().find("Running in polling mode.") != std::string::npos) GTEST_SKIP() << "no kernel capture here";

  // The lock, from this process, before the traffic: no flush can take it.
  auto holder = Db::open(data / "usage.db", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder);
  // The service may be in a flush of its own: wait that out.
  ASSERT_TRUE(holder->busy_timeout(30'000));
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));

  test::ChildProcess server(ns.in(test::VethNamespaces::kA, {server_bin.string(), "serve", "tcp", server_address}), {},
                            dir.path());
  int port = 0;
  ASSERT_TRUE(test::eventually([&] { return std::sscanf(server.out().c_str(), "port=%d", &port) == 1; }));
  test::ChildProcess client(ns.in(test::VethNamespaces::kB, {client_bin.string(), "tcp", server_address,
                                                             std::to_string(port), "8", "1000", "5000000"}),
                            {}, dir.path());
  ASSERT_EQ(client.wait(120s), 0) << client.err();
  unsigned long long sent = 0, received = 0;
  ASSERT_EQ(std::sscanf(client.out().c_str(), "sent=%llu received=%llu", &sent, &received), 2) << client.out();
  ASSERT_EQ(received, 40'000'000u);

  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(120s), 1);
  std::string text = log();
  const size_t stop = text.rfind("Shutdown requested. Flushing remaining deltas...");
  ASSERT_NE(stop, std::string::npos) << text;
  const std::string tail = text.substr(stop);
  EXPECT_NE(tail.find("] Final flush failed: Insert failed for "), std::string::npos) << tail;
  EXPECT_NE(tail.find("database is locked; "), std::string::npos) << tail;
  EXPECT_NE(tail.find(" kept in " + (dir / "state" / "pending_usage").string() + " for the next start\n"),
            std::string::npos)
      << tail;
  EXPECT_NE(tail.find("] Brolt Windows Service stopped without writing all of its usage to usage.db.\n"),
            std::string::npos)
      << tail;
  EXPECT_EQ(tail.find("stopped cleanly"), std::string::npos) << tail;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state" / "pending_usage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(holder->exec("COMMIT"));
  server.signal(SIGTERM);
  (void)server.wait(30s);

  // The next start merges first; its own stop is clean.
  service =
      std::make_unique<test::ChildProcess>(std::vector<std::string>{BROLT_SERVICE_BIN, "standalone"}, env, dir.path());
  ASSERT_TRUE(test::eventually(
      [&] {
        return log().find("process network usage records kept at the last stop into usage.db") != std::string::npos;
      },
      60s))
      << log();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(60s), 0);
  EXPECT_FALSE(fs::exists(dir / "state" / "pending_usage"));

  auto db = Db::open(data / "usage.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  auto sums = db->prepare(
      "SELECT COALESCE(SUM(bytes_sent), 0), COALESCE(SUM(bytes_received), 0) FROM usage_events WHERE process_name = "
      "?1");
  sums->bind(1, client_bin.filename().string());
  ASSERT_TRUE(*sums->step());
  // What the program moved, within the capture's accuracy.
  EXPECT_NEAR(static_cast<double>(sums->col_int64(1)), static_cast<double>(received), 0.02 * received);
  EXPECT_NEAR(static_cast<double>(sums->col_int64(0)), static_cast<double>(sent), 0.02 * sent + 4096);
}

}  // namespace
}  // namespace brolt
