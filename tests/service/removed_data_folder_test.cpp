// The data folder removed, or moved away by a member who makes another in
// its place, while the service runs: the next pass follows the path to the
// folder it names now, with every row the service had and what it counted
// meanwhile, once; the log, the settings and the desktop's users follow. A
// member's link in the folder's place leads nowhere: the service stays in
// the folder it walked.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/service_log.h"
#include "common/sqlite.h"
#include "platform/testing/memory_registry.h"
#include "service/service_steps.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/desktop_answers.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kRowBytes = 20'500'000;
constexpr int kSeededRows = 1000;

// A shell command as nobody in the users group, the member of these tests;
// its exit status.
int as_member(const std::string& command, const fs::path& arg) {
  test::TempDir out;
  test::ChildProcess child(
      {"setpriv", "--reuid=65534", "--regid=100", "--clear-groups", "sh", "-c", command, arg.string()}, {}, out.path());
  return child.wait(60s).value_or(-1);
}

// The data folder on a disk its group may write (drwxrwsr-x root:users), so
// a member can move it away; 1000 rows of 20.5 MB an hour ago in usage.db,
// and 4 MiB of other rows.
struct SharedDisk {
  test::DataDirFixture data;
  fs::path disk = fs::canonical(data.dir()) / "disk";
  fs::path dir = disk / "brolt";
  fs::path moved = disk / "brolt.old";
  std::unique_ptr<test::SmallDisk> mounted;  // at the path, once the folder is gone
  SharedDisk() {
    EXPECT_EQ(::chmod(data.dir().c_str(), 0755), 0);
    fs::create_directories(dir);
    EXPECT_EQ(::chown(disk.c_str(), 0, 100), 0);
    EXPECT_EQ(::chmod(disk.c_str(), 02775), 0);
    data.env().set("BROLT_DATA_DIR", dir.string());
    test::write_text(dir / "config.json", fmt::format(R"({{"quota_bytes":107374182400,"reset_day":{}}})",
                                                      test::reset_day_away_from_today()));
    set_service_log_echo(false);
    auto db = open_usage_db(dir / "usage.db");
    set_service_log_echo(true);
    EXPECT_TRUE(db) << db.error();
    EXPECT_TRUE(
        db->exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                             "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
                             "SELECT 'seeded.exe', 500000, 20000000, {} + i FROM n;",
                             kSeededRows - 1, std::time(nullptr) - 3600)));
    EXPECT_TRUE(
        db->exec("CREATE TABLE filler (b BLOB); WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                 "WHERE i < 1023) INSERT INTO filler SELECT randomblob(4000) FROM n;"));
  }
  std::string log(const fs::path& folder) const { return test::read_text(folder / "service.log"); }
};

// The bytes of `process` in the usage.db of `folder`, as a fresh connection
// reads them (-1: none could be read).
int64_t bytes_of(const fs::path& folder, const std::string& process) {
  auto db = Db::open(folder / "usage.db", SQLITE_OPEN_READONLY);
  if (!db || !db->busy_timeout(30'000)) return -1;  // as the desktop waits out the service's writes
  auto sum =
      db->prepare("SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events WHERE process_name = ?1");
  if (!sum) return -1;
  sum->bind(1, process);
  auto row = sum->step();
  return row && *row ? sum->col_int64(0) : -1;
}

// The names a folder holds, in order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The loop's own steps in this process, started on the data folder; the
// log's echo off while it runs.
struct RunningLoop {
  FakeClock clock{static_cast<int64_t>(std::time(nullptr))};
  MemoryRegistry registry;
  std::unique_ptr<ServiceSteps> steps;
  RunningLoop() {
    set_service_log_echo(false);
    steps = std::make_unique<ServiceSteps>(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
    EXPECT_TRUE(steps->start_before_timers());
    steps->start_after_timers();
  }
  ~RunningLoop() { set_service_log_echo(true); }
  // 1000 bytes of counted.exe, flushed `later`.
  void count(std::chrono::seconds later = 15s) {
    steps->capture().deltas().add("counted.exe", TrafficDirection::Receive, 1000);
    clock.advance(later);
    steps->usage_flush(static_cast<double>(later.count()));
  }
};

const std::string kFollowed = "was removed or moved away while the service ran; the service goes on in the folder now";
const std::string kStays = "cannot be walked again (";

// The loop's own steps, one pass at a time: a flush before the folder goes
// (after the pass looked at it) and one after, both into the file the loop
// has open; the next pass follows the path or stays, and every row counted
// is in the file there once.
TEST(RemovedDataFolder, TheNextPassFollowsThePathWithEveryRowOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  struct Case {
    const char* name;
    std::function<void(SharedDisk&)> act;
    bool follows;  // false: the service stays in the folder it walked
    bool copied;   // false: no room for usage.db's copy there
  };
  const Case cases[] = {
      {"removed", [](SharedDisk& d) { fs::remove_all(d.dir); }, true, true},
      {"moved away by a member, and another made by root",
       [](SharedDisk& d) {
         ASSERT_EQ(as_member(R"(mv "$0" "$0.old")", d.dir), 0);
         fs::create_directory(d.dir);
       },
       true, true},
      {"moved away by a member, who makes another",
       [](SharedDisk& d) { ASSERT_EQ(as_member(R"(mv "$0" "$0.old" && mkdir "$0")", d.dir), 0); }, false, true},
      {"moved away by a member, who makes another with a usage.db of their own",
       [](SharedDisk& d) {
         const fs::path theirs = d.dir.string() + ".empty";
         auto db = Db::open(theirs, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
         ASSERT_TRUE(db && db->exec("PRAGMA journal_mode=WAL; CREATE TABLE usage_events (id INTEGER PRIMARY KEY, "
                                    "process_name TEXT, bytes_sent INTEGER, bytes_received INTEGER, recorded_at "
                                    "INTEGER);"));
         *db = Db();
         ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
         ASSERT_EQ(as_member(R"(mv "$0" "$0.old" && mkdir "$0" && cp "$0.empty" "$0/usage.db")", d.dir), 0);
       },
       false, true},
      {"moved away by a member, with their link in its place",
       [](SharedDisk& d) {
         ASSERT_EQ(as_member(R"(mv "$0" "$0.old" && mkdir "$0.mine" && ln -s "$0.mine" "$0")", d.dir), 0);
       },
       false, true},
      {"removed, and a disk without room for the copy mounted at its path",
       [](SharedDisk& d) {
         fs::remove_all(d.dir);
         fs::create_directory(d.dir);
         d.mounted = std::make_unique<test::SmallDisk>(d.dir, 2u << 20);
         ASSERT_EQ(d.mounted->failure(), "");
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedDisk d;
    RunningLoop loop;
    ServiceSteps& steps = *loop.steps;
    const auto count = [&] { loop.count(); };
    steps.database_names();
    count();
    c.act(d);
    // What the member left at the path, which the service does not touch.
    const fs::path theirs = fs::is_symlink(d.dir) ? fs::read_symlink(d.dir) : d.dir;
    const auto member_left = c.follows ? std::vector<std::string>{} : names_in(theirs);
    count();
    steps.database_names();
    const fs::path now_at = c.follows ? d.dir : d.moved;
    EXPECT_EQ(steps.own_db(), c.copied);
    const std::string line = c.follows ? kFollowed : kStays;
    EXPECT_EQ(count_of(d.log(now_at), line), 1u) << d.log(now_at);
    const int64_t seeded = c.copied ? kSeededRows * kRowBytes : 0;
    EXPECT_EQ(bytes_of(now_at, "seeded.exe"), c.copied ? seeded : -1);
    // A flush refused into a removed log keeps its rows for the next one;
    // without a copy, the rows written since the last pass wait in the
    // pending-usage file for the new database the flush makes.
    count();
    EXPECT_TRUE(steps.own_db());
    EXPECT_EQ(bytes_of(now_at, "counted.exe"), 3000) << d.log(now_at);
    if (!c.follows) { EXPECT_EQ(names_in(theirs), member_left); }
    const size_t left_behind = fs::exists(d.moved) ? d.log(d.moved).size() : 0;

    // The next passes find the path as they left it: no line, no row twice.
    for (int pass = 0; pass < 3; ++pass) {
      count();
      steps.database_names();
    }
    EXPECT_TRUE(steps.shutdown());
    EXPECT_EQ(count_of(d.log(now_at), line), 1u) << d.log(now_at);
    EXPECT_EQ(bytes_of(now_at, "counted.exe"), 6000);
    EXPECT_EQ(bytes_of(now_at, "seeded.exe"), seeded);
    if (c.follows && fs::exists(d.moved)) { EXPECT_EQ(d.log(d.moved).size(), left_behind); }
  }
}

// The member exchanges the data folder's name with a folder of their own,
// as one rename.
void exchange_as_member(const fs::path& a, const fs::path& b) {
  const std::string from = a.string(), to = b.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(100, 100, 100) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    ::_exit(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A member exchanging the folder with another at every pass would have
// usage.db copied each time: a folder moved away is followed at once,
// then again only a minute after, then two, and so on; a removed one at
// once. Nothing counted is lost meanwhile.
TEST(RemovedDataFolder, AFolderExchangedAtEveryPassIsFollowedLessAndLessOften) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  SharedDisk d;
  // A folder of root's on the disk: a member's own is never followed.
  const fs::path mine = d.disk / "brolt.mine";
  fs::create_directory(mine);
  RunningLoop loop;
  ServiceSteps& steps = *loop.steps;
  const auto followed = [&] { return count_of(d.log(d.dir) + d.log(mine), kFollowed); };
  std::vector<MonoTime> follows;
  for (int pass = 0; pass < 20; ++pass) {
    exchange_as_member(d.dir, mine);
    const size_t before = followed();
    steps.database_names();
    if (followed() > before) follows.push_back(loop.clock.mono());
    loop.count(30s);
  }
  ASSERT_GE(follows.size(), 3u);
  EXPECT_LE(follows.size(), 5u);
  for (size_t i = 1; i < follows.size(); ++i)
    EXPECT_GE(follows[i] - follows[i - 1], kMovedFolderFollowGap * (1 << (i - 1))) << i;

  // The member stops: the next pass past the while follows the path, with
  // every row. One more move is followed, and a removal right after it at
  // once, however soon.
  loop.clock.advance(kMovedFolderFollowGapMax);
  steps.database_names();
  exchange_as_member(d.dir, mine);
  const size_t before = followed();
  steps.database_names();
  ASSERT_EQ(followed(), before + 1);
  fs::remove_all(d.dir);
  steps.database_names();
  EXPECT_EQ(count_of(d.log(d.dir), kFollowed), 1u) << d.log(d.dir);
  EXPECT_TRUE(steps.shutdown());
  EXPECT_EQ(bytes_of(d.dir, "counted.exe"), 20'000) << d.log(d.dir);
  EXPECT_EQ(bytes_of(d.dir, "seeded.exe"), kSeededRows * kRowBytes);
}

// The real service: the data folder removed, or moved away by a member who
// makes another, under the running loop. The loop follows the path (the
// line in the new folder's log), usage.db there holds every row, a desktop
// user saves a plan of 50 GB renewing on the 15th into the folder the
// service now reads, and the stop is clean with every row in place.
TEST(RemovedDataFolder, UnderTheRunningServiceTheFolderComesBackForTheDesktop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  struct Case {
    const char* name;
    std::function<void(const SharedDisk&)> act;
  };
  const Case cases[] = {
      {"removed",
       [](const SharedDisk& d) {
         // Off its path at once, then gone, as the service may still write
         // there until its next pass.
         const fs::path trash = d.disk.parent_path() / "trash";
         fs::rename(d.dir, trash);
         ASSERT_TRUE(test::eventually([&] {
           std::error_code ec;
           fs::remove_all(trash, ec);
           return !ec;
         }));
       }},
      {"moved away by a member", [](const SharedDisk& d) { ASSERT_EQ(as_member(R"(mv "$0" "$0.old")", d.dir), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedDisk d;
    test::TempDir out;
    test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, {}, out.path());
    ASSERT_TRUE(test::eventually([&] { return d.log(d.dir).find("[RETENTION] ") != std::string::npos; }, 60s))
        << service.out();
    c.act(d);
    ASSERT_TRUE(test::eventually(
        [&] { return d.log(d.dir).find(kFollowed) != std::string::npos && fs::exists(d.dir / "usage.db"); }, 60s))
        << service.out();
    EXPECT_EQ(bytes_of(d.dir, "seeded.exe"), kSeededRows * kRowBytes);

    auto answers = test::desktop_user_calls(
        d.data, {R"({"id":1,"window":"main","command":"save_quota_plan","args":{"isUnlimited":false,"quotaGb":50,)"
                 R"("resetDay":15}})",
                 R"({"id":2,"window":"dashboard","command":"get_network_usage_totals"})"});
    EXPECT_EQ(answers[1]["ok"], true) << answers[1].dump();
    auto saved = nlohmann::json::parse(test::read_text(d.dir / "config.json"), nullptr, false);
    EXPECT_EQ(saved.value("quota_bytes", uint64_t{0}), 50ull << 30) << saved.dump();
    EXPECT_EQ(saved.value("reset_day", 0), 15) << saved.dump();
    EXPECT_EQ(answers[2]["ok"], true) << answers[2].dump();
    EXPECT_GE(answers[2]["value"].value("lifetime_bytes", int64_t{0}), kSeededRows * kRowBytes) << answers[2].dump();
    // The service decides with the plan the desktop saved.
    EXPECT_TRUE(test::eventually([&] { return d.log(d.dir).find(" / quota=50.00 GB | ") != std::string::npos; }, 60s))
        << d.log(d.dir);

    const size_t left_behind = fs::exists(d.moved) ? d.log(d.moved).size() : 0;
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60s), 0) << service.out();
    EXPECT_NE(d.log(d.dir).find("Brolt Windows Service stopped cleanly."), std::string::npos) << d.log(d.dir);
    EXPECT_EQ(bytes_of(d.dir, "seeded.exe"), kSeededRows * kRowBytes);
    if (fs::exists(d.moved)) { EXPECT_EQ(d.log(d.moved).size(), left_behind); }
  }
}

// A folder's owner, group, mode and ACLs, as a start or a follow leaves them.
struct FolderRights {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::string acl, default_acl;
  bool operator==(const FolderRights&) const = default;
};
std::ostream& operator<<(std::ostream& os, const FolderRights& r) {
  return os << fmt::format("{}:{} {:o} [{}] default [{}]", r.uid, r.gid, r.mode, r.acl, r.default_acl);
}
std::string acl_text(const fs::path& p, acl_type_t type) {
  acl_t acl = acl_get_file(p.c_str(), type);
  if (!acl) return "";
  char* text = acl_to_any_text(acl, nullptr, ',', 0);
  std::string out = text ? text : "";
  acl_free(text);
  acl_free(acl);
  return out;
}
FolderRights rights_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, st.st_mode & 07777, acl_text(p, ACL_TYPE_ACCESS), acl_text(p, ACL_TYPE_DEFAULT)};
}

const std::string kPlanSave =
    R"({"id":1,"window":"main","command":"save_quota_plan","args":{"isUnlimited":false,"quotaGb":50,"resetDay":15}})";

// A data folder followed again is made the service's, owner, group, mode
// and ACLs as the start left the folder it walked, with a desktop user's
// plan saved there and read by the service; or it is refused, with one line
// naming whose it is, and the service goes on in the folder it walked,
// leaving the member's folder as they made it.
TEST(RemovedDataFolder, AFolderFollowedAgainIsTheServicesOrRefusedNamingItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  struct Case {
    const char* name;
    // Puts the case in place; the service's passes follow it.
    std::function<void(SharedDisk&, ServiceSteps&)> act;
    // Refused: the folder the service goes on in, and the one the member
    // left at the path. Empty: the folder is the service's.
    const char* stays_in;
    const char* theirs;
  };
  const Case cases[] = {
      {"removed, and made again by the service", [](SharedDisk& d, ServiceSteps&) { fs::remove_all(d.dir); }, "", ""},
      {"removed, and a desktop user's plan save before the service's next pass",
       [](SharedDisk& d, ServiceSteps& steps) {
         fs::remove_all(d.dir);
         auto desktop = test::start_desktop_user_calls(d.data, {kPlanSave});
         // The desktop waits for the service to make the folder again (or,
         // as it once did, makes it itself and saves).
         ASSERT_TRUE(test::eventually(
             [&] { return desktop->err().find("is missing; the settings") != std::string::npos || desktop->wait(0s); },
             60s));
         ASSERT_TRUE(test::eventually(
             [&] {
               steps.database_names();
               return desktop->wait(0s).has_value();
             },
             60s));
         auto answers = test::desktop_user_answers(*desktop);
         EXPECT_EQ(answers[1]["ok"], true) << answers[1].dump() << desktop->out();
       },
       "", ""},
      {"a root's folder sticky and writable by all made in its place",
       [](SharedDisk& d, ServiceSteps&) {
         fs::rename(d.dir, d.moved);
         fs::create_directory(d.dir);
         ASSERT_EQ(::chmod(d.dir.c_str(), 01777), 0);
       },
       "", ""},
      {"a member's own folder exchanged in",
       [](SharedDisk& d, ServiceSteps&) {
         ASSERT_EQ(as_member(R"(mkdir "$0")", d.disk / "brolt.mine"), 0);
         exchange_as_member(d.dir, d.disk / "brolt.mine");
       },
       "brolt.mine", "brolt"},
      {"a member's link in its place",
       [](SharedDisk& d, ServiceSteps&) {
         ASSERT_EQ(as_member(R"(mv "$0" "$0.old" && mkdir "$0.mine" && ln -s "$0.mine" "$0")", d.dir), 0);
       },
       "brolt.old", "brolt.mine"},
      {"root's link in its place, to a member's folder",
       [](SharedDisk& d, ServiceSteps&) {
         ASSERT_EQ(as_member(R"(mkdir "$0")", d.disk / "brolt.mine"), 0);
         fs::rename(d.dir, d.moved);
         fs::create_directory_symlink(d.disk / "brolt.mine", d.dir);
       },
       "brolt.old", "brolt.mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedDisk d;
    RunningLoop loop;
    ServiceSteps& steps = *loop.steps;
    const FolderRights at_start = rights_of(d.dir);
    ASSERT_EQ(at_start.gid, 100u) << at_start;
    steps.database_names();
    loop.count();
    c.act(d, steps);
    const bool refused = *c.stays_in != '\0';
    const fs::path theirs = d.disk / c.theirs;
    const FolderRights member_made = refused ? rights_of(theirs) : FolderRights{};
    for (int pass = 0; pass < 3; ++pass) {
      steps.database_names();
      loop.count();
    }
    if (refused) {
      const std::string log = d.log(d.disk / c.stays_in);
      EXPECT_EQ(count_of(log, kStays), 1u) << log;
      const size_t at = log.find(kStays);
      const std::string line = at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
      EXPECT_NE(line.find("nobody (uid 65534)"), std::string::npos) << line;
      EXPECT_EQ(count_of(log, kFollowed), 0u) << log;
      EXPECT_EQ(rights_of(theirs), member_made);
      EXPECT_TRUE(fs::is_empty(theirs));
      EXPECT_TRUE(steps.shutdown());
      EXPECT_EQ(bytes_of(d.disk / c.stays_in, "counted.exe"), 4000);
      continue;
    }
    EXPECT_EQ(rights_of(d.dir), at_start);
    EXPECT_EQ(count_of(d.log(d.dir), kFollowed), 1u) << d.log(d.dir);
    // The plan a desktop user saves goes into the folder the service reads.
    if (std::string(c.name).find("plan save") == std::string::npos) {
      auto answers = test::desktop_user_calls(d.data, {kPlanSave});
      EXPECT_EQ(answers[1]["ok"], true) << answers[1].dump();
    }
    auto saved = nlohmann::json::parse(test::read_text(d.dir / "config.json"), nullptr, false);
    EXPECT_EQ(saved.value("quota_bytes", uint64_t{0}), 50ull << 30) << saved.dump();
    EXPECT_EQ(saved.value("reset_day", 0), 15) << saved.dump();
    steps.decision_engine();
    EXPECT_NE(d.log(d.dir).find(" / quota=50.00 GB | "), std::string::npos) << d.log(d.dir);
    EXPECT_TRUE(steps.shutdown());
    EXPECT_EQ(bytes_of(d.dir, "counted.exe"), 4000);
    EXPECT_EQ(bytes_of(d.dir, "seeded.exe"), kSeededRows * kRowBytes);
  }
}

// The data folder removed, and a member's folder or link put at its path:
// the service does not follow it, and says so once, naming whose it is.
// What it counted after it last found the folder at its path goes with the
// removed folder's usage.db unless kept: a stop keeps it for the next
// start, which puts it into the folder then made.
TEST(RemovedDataFolder, ARefusedFolderInARemovedOnesPlaceLosesNothingCountedAtTheStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  struct Case {
    const char* name;
    const char* put;    // the member's shell command at the path ($0)
    const char* clear;  // the same member's, to clear it again
  };
  const Case cases[] = {
      {"a member's folder", R"(mkdir "$0")", R"(rmdir "$0")"},
      {"a member's link", R"(mkdir "$0.mine" && ln -s "$0.mine" "$0")", R"(rm "$0")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedDisk d;
    std::string said;
    {
      RunningLoop loop;
      ServiceSteps& steps = *loop.steps;
      steps.database_names();
      loop.count();
      fs::remove_all(d.dir);
      ASSERT_EQ(as_member(c.put, d.dir), 0);
      // The removed folder's log takes no line: the console has them.
      testing::internal::CaptureStdout();
      set_service_log_echo(true);
      for (int pass = 0; pass < 3; ++pass) {
        steps.database_names();
        loop.count();
      }
      // Not into usage.db, which goes with the folder: the stop says so.
      EXPECT_FALSE(steps.shutdown());
      set_service_log_echo(false);
      said = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(count_of(said, kStays), 1u) << said;
    EXPECT_EQ(count_of(said, kFollowed), 0u) << said;
    const size_t at = said.find(kStays);
    const std::string line = at == std::string::npos ? "" : said.substr(at, said.find('\n', at) - at);
    EXPECT_NE(line.find("nobody (uid 65534)"), std::string::npos) << line;
    EXPECT_NE(said.find("Brolt Windows Service stopped without writing all of its usage to usage.db."),
              std::string::npos)
        << said;
    const fs::path theirs = fs::is_symlink(d.dir) ? fs::read_symlink(d.dir) : d.dir;
    EXPECT_TRUE(fs::is_empty(theirs));
    EXPECT_EQ(rights_of(theirs).uid, 65534u);

    if (as_member(c.clear, d.dir) != 0) {
      ADD_FAILURE() << "the member could not clear the path: the service took it";
      continue;
    }
    RunningLoop next;
    EXPECT_TRUE(next.steps->shutdown());
    EXPECT_EQ(bytes_of(d.dir, "counted.exe"), 4000) << d.log(d.dir);
  }
}

}  // namespace
}  // namespace brolt
