#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/service_log.h"
#include "common/sqlite.h"
#include "platform/folder_rights.h"
#include "platform/testing/memory_registry.h"
#include "service/service_steps.h"
#include "tests/support/child_process.h"
#include "tests/support/sqlite_locks.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

bool acl_has_group(const fs::path& p, acl_type_t type, gid_t gid, acl_perm_t perm) {
  acl_t acl = acl_get_file(p.c_str(), type);
  if (!acl) return false;
  bool found = false;
  acl_entry_t e;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_get_tag_type(e, &tag);
    if (tag != ACL_GROUP) continue;
    auto* q = static_cast<gid_t*>(acl_get_qualifier(e));
    acl_permset_t ps;
    acl_get_permset(e, &ps);
    if (q && *q == gid && acl_get_perm(ps, perm) == 1) found = true;
    if (q) acl_free(q);
  }
  acl_free(acl);
  return found;
}

// Sets or clears the file's immutable flag (chattr +i): no change of owner,
// mode or ACL is allowed then, not even to root.
bool set_immutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(FolderRights, GroupGetsWriteOnTheTreeWithoutFollowingLinks) {
  test::TempDir tmp;
  test::EnvGuard env;
  env.set("BROLT_DATA_GROUP", "4242");
  auto gid = data_group();
  ASSERT_EQ(gid, 4242u);

  fs::path dir = tmp / "data";
  fs::create_directories(dir / "updates");
  test::write_text(dir / "config.json", "{}");
  ::chmod((dir / "config.json").c_str(), 0644);
  test::write_text(dir / "updates/pending_update.exe", "x");
  // Outside the folder, reachable only through links.
  test::write_text(tmp / "outside", "keep");
  ::chmod((tmp / "outside").c_str(), 0600);
  fs::create_symlink(tmp / "outside", dir / "link");
  fs::create_directory_symlink(tmp.path(), dir / "dirlink");
  fs::create_hard_link(tmp / "outside", dir / "hardlink");

  ASSERT_TRUE(grant_group_modify(dir, *gid));

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4242u);
  EXPECT_TRUE(st.st_mode & S_ISGID);
  EXPECT_EQ(st.st_mode & 0070, 0070u);
  EXPECT_TRUE(acl_has_group(dir, ACL_TYPE_DEFAULT, 4242, ACL_WRITE));
  EXPECT_TRUE(acl_has_group(dir / "updates", ACL_TYPE_DEFAULT, 4242, ACL_WRITE));
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4242u);
  EXPECT_EQ(st.st_mode & 0060, 0060u);
  EXPECT_TRUE(acl_has_group(dir / "updates/pending_update.exe", ACL_TYPE_ACCESS, 4242, ACL_WRITE));

  // Nothing outside changed.
  ASSERT_EQ(::stat((tmp / "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_FALSE(acl_has_group(tmp / "outside", ACL_TYPE_ACCESS, 4242, ACL_WRITE));
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
  EXPECT_NE(st.st_gid, 4242u);

  // New files inherit the group and its write access from the default ACL.
  test::write_text(dir / "later.json", "{}");
  ASSERT_EQ(::stat((dir / "later.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4242u);
  EXPECT_TRUE(acl_has_group(dir / "later.json", ACL_TYPE_ACCESS, 4242, ACL_WRITE));

  // Running it again keeps one entry for the group.
  ASSERT_TRUE(grant_group_modify(dir, *gid));
  acl_t acl = acl_get_file(dir.c_str(), ACL_TYPE_DEFAULT);
  int groups = 0;
  acl_entry_t e;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_get_tag_type(e, &tag);
    if (tag == ACL_GROUP) groups++;
  }
  acl_free(acl);
  EXPECT_EQ(groups, 1);
}

// The grant walks a folder in which this process has a database open: the
// locks SQLite holds on it must stay (another connection that finds none
// takes itself for the last one, checkpoints and deletes the live log).
TEST(FolderRights, TheLocksOfAnOpenDatabaseInTheTreeStay) {
  test::TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  const fs::path path = dir / "usage.db";
  auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  ASSERT_EQ(test::shm_lock_holder(path), ::getpid());
  ASSERT_EQ(test::db_shared_lock_holder(path), ::getpid());

  ASSERT_TRUE(grant_group_modify(dir, 4242));

  struct stat st {};
  for (const char* name : {"usage.db", "usage.db-wal", "usage.db-shm"}) {
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_gid, 4242u) << name;  // the walk reached the files
    EXPECT_EQ(st.st_mode & 0060, 0060u) << name;
  }
  EXPECT_EQ(test::shm_lock_holder(path), ::getpid());
  EXPECT_EQ(test::db_shared_lock_holder(path), ::getpid());
}

// The group class's rights, as "rwx" text: the mode's group bits, which are
// the ACL's mask where it has one.
std::string mode_group_rights(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "missing";
  std::string r = "---";
  if (st.st_mode & S_IRGRP) r[0] = 'r';
  if (st.st_mode & S_IWGRP) r[1] = 'w';
  if (st.st_mode & S_IXGRP) r[2] = 'x';
  return r;
}

// What the group's own entry grants through the mask.
std::string effective_rights(const fs::path& p, gid_t gid) {
  std::string r;
  for (auto [perm, c] : {std::pair{ACL_READ, 'r'}, {ACL_WRITE, 'w'}, {ACL_EXECUTE, 'x'}})
    r += acl_has_group(p, ACL_TYPE_ACCESS, gid, perm) ? c : '-';
  const std::string mask = mode_group_rights(p);
  for (size_t i = 0; i < r.size(); ++i)
    if (mask[i] == '-') r[i] = '-';
  return r;
}

// Files are read-write for the group and never executable, the ACL mask
// included; folders keep x to be entered. SQLite makes the database's log and
// shared memory after the grant, under the folder's default ACL, and the
// grant runs again over them at every start.
TEST(FolderRights, FilesReadWriteFoldersEnterable) {
  test::TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir / "updates");
  test::write_text(dir / "config.json", "{}");
  ::chmod((dir / "config.json").c_str(), 0644);
  test::write_text(dir / "updates/setup.sh", "x");
  ::chmod((dir / "updates/setup.sh").c_str(), 0775);
  ASSERT_TRUE(grant_group_modify(dir, 4242));

  // As the service makes its database: the file first, at 0664.
  test::write_text(dir / "usage.db", "");
  ::chmod((dir / "usage.db").c_str(), 0664);
  auto db = Db::open(dir / "usage.db", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  fs::create_directory(dir / "later");

  struct Case {
    const char* name;
    const char* rights;  // the mask's and the group entry's
  };
  const Case cases[] = {
      {"config.json", "rw-"},  {"updates/setup.sh", "rw-"}, {"usage.db", "rw-"}, {"usage.db-wal", "rw-"},
      {"usage.db-shm", "rw-"}, {"updates", "rwx"},          {"later", "rwx"},
  };
  const auto expect_rights = [&](const char* when) {
    for (const auto& c : cases) {
      EXPECT_EQ(mode_group_rights(dir / c.name), c.rights) << c.name << when;
      EXPECT_EQ(effective_rights(dir / c.name, 4242), c.rights) << c.name << when;
    }
  };
  expect_rights(" before the next grant");
  ASSERT_TRUE(grant_group_modify(dir, 4242));
  expect_rights(" after the next grant");
}

// The program's own command bodies (the dispatch harness) as another
// account, nobody in the users group, over `requests`; the answers by id.
std::map<int, nlohmann::json> desktop_user_calls(const test::DataDirFixture& data,
                                                 const std::vector<std::string>& requests) {
  const fs::path home = data.dir() / "nobody";
  fs::create_directories(home / "config");
  fs::create_directories(user_data_dir().parent_path());
  for (const fs::path& own : {home, home / "config", user_data_dir().parent_path()})
    EXPECT_EQ(::chown(own.c_str(), 65534, 100), 0) << own;
  std::string text;
  for (const auto& r : requests) text += r + "\n";
  test::write_text(home / "requests.txt", text);
  const fs::path harness = fs::path(BROLT_SERVICE_BIN).parent_path() / "brolt-dispatch-harness";
  test::ChildProcess child({"setpriv", "--reuid=65534", "--regid=100", "--clear-groups", "/bin/sh", "-c",
                            "exec \"$0\" < \"$INPUT\"", harness.string()},
                           {{"INPUT", (home / "requests.txt").string()},
                            {"HOME", home.string()},
                            {"XDG_CONFIG_HOME", (home / "config").string()},
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
                           data.dir());
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.err();
  std::map<int, nlohmann::json> answers;
  std::istringstream lines(child.out());
  for (std::string line; std::getline(lines, line);) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_object() && doc.contains("id") && doc["id"].is_number_integer()) answers[doc["id"].get<int>()] = doc;
  }
  return answers;
}

// An administrator points the data folder at a larger disk through a link
// before the first start: the start gives the group the folder the link
// leads to (never what links inside it lead to), and a desktop user in the
// group reads the figures and saves the plan while the service runs.
TEST(FolderRights, ADataFolderGivenThroughALinkServesTheDesktopsUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test::DataDirFixture data;
  ASSERT_EQ(data_group(), 100u);  // "users", the group of nobody's test identity
  const fs::path disk = data.dir() / "disk";
  fs::create_directories(disk / "brolt");
  fs::create_directory_symlink(disk / "brolt", data.dir() / "brolt");
  data.env().set("BROLT_DATA_DIR", (data.dir() / "brolt").string());
  for (const fs::path& p : {data.dir(), disk}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  test::write_text(disk / "outside", "keep");
  ::chmod((disk / "outside").c_str(), 0600);
  fs::create_symlink(disk / "outside", disk / "brolt" / "link");

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  FakeClock clock(now);
  MemoryRegistry registry;
  set_service_log_echo(false);
  auto steps = std::make_unique<ServiceSteps>(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
  ASSERT_TRUE(steps->start_before_timers());
  ASSERT_TRUE(steps->db().exec(fmt::format(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('p', 1000, 2345, {})",
      now - 60)));

  // While the service runs, and once it has stopped (its log gone with its
  // connection, so the reader makes its own).
  const std::vector<std::string> read_and_save = {
      R"({"id":1,"window":"dashboard","command":"get_network_usage_totals"})",
      R"({"id":2,"window":"dashboard","command":"save_quota_plan","args":{"isUnlimited":false,"quotaGb":200,"resetDay":7}})"};
  for (const char* when : {"running", "stopped"}) {
    SCOPED_TRACE(when);
    if (when[0] == 's') {
      EXPECT_TRUE(steps->shutdown());
      steps.reset();
    }
    auto answers = desktop_user_calls(data, read_and_save);
    EXPECT_EQ(answers[1]["ok"], true) << answers[1].dump();
    EXPECT_EQ(answers[1]["value"]["lifetime_bytes"], 3345) << answers[1].dump();
    EXPECT_EQ(answers[2]["ok"], true) << answers[2].dump();
  }
  set_service_log_echo(true);
  auto saved = nlohmann::json::parse(test::read_text(config_path()), nullptr, false);
  EXPECT_EQ(saved.value("quota_bytes", uint64_t{0}), 200ull << 30) << saved.dump();
  EXPECT_EQ(saved.value("reset_day", 0), 7) << saved.dump();

  struct stat st {};
  ASSERT_EQ(::stat((disk / "brolt").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 100u);
  EXPECT_TRUE(st.st_mode & S_ISGID);
  EXPECT_TRUE(acl_has_group(disk / "brolt", ACL_TYPE_DEFAULT, 100, ACL_WRITE));
  EXPECT_TRUE(fs::is_symlink(data.dir() / "brolt"));
  ASSERT_EQ(::stat((disk / "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_FALSE(acl_has_group(disk / "outside", ACL_TYPE_ACCESS, 100, ACL_READ));
}

// A grant that cannot be made says so in the service's log: which folder,
// which entry, and why.
TEST(FolderRights, AFailedGrantIsLogged) {
  set_service_log_echo(false);
  struct Case {
    const char* name;
    const char* group;
    std::function<bool(const fs::path& folder)> make;  // false: not possible on this file system
    std::string why;
  };
  const std::vector<Case> cases = {
      {"no such group", "no-such-group-here", [](const fs::path&) { return true; },
       "no group no-such-group-here on this system"},
      {"an entry that refuses the change", "4242",
       [](const fs::path& folder) {
         test::write_text(folder / "locked.json", "{}");
         return set_immutable(folder / "locked.json", true);
       },
       "locked.json: chown: Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DataDirFixture data;
    data.env().set("BROLT_DATA_GROUP", c.group);
    fs::create_directories(data_dir());
    if (!c.make(data_dir())) {
      ADD_FAILURE() << "cannot set up the case on this file system";
      continue;
    }
    grant_data_dir_users_modify();
    (void)set_immutable(data_dir() / "locked.json", false);
    const std::string log = test::read_text(service_log_path());
    EXPECT_NE(log.find("Folder rights not granted on " + data_dir().string() + ": " + c.why), std::string::npos) << log;
  }
  set_service_log_echo(true);
}

TEST(FolderRights, GroupSetting) {
  test::EnvGuard env;
  env.unset("BROLT_DATA_GROUP");
  EXPECT_EQ(data_group(), 100u);  // "users"
  env.set("BROLT_DATA_GROUP", "no-such-group-here");
  EXPECT_EQ(data_group(), std::nullopt);
}

}  // namespace
}  // namespace brolt
