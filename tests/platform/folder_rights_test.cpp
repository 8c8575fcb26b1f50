#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/device_id.h"
#include "common/files.h"
#include "common/service_log.h"
#include "common/sqlite.h"
#include "desktop/core/usage/usage_db_access.h"
#include "platform/folder_rights.h"
#include "platform/testing/memory_registry.h"
#include "service/service_steps.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/desktop_answers.h"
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
// shared memory after the grant, under the folder's default ACL; the next
// grant, on a folder now the group's, leaves them as they are.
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
    auto answers = test::desktop_user_calls(data, read_and_save);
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
// which entry, and why; a refused way to the folder once, however often the
// grant runs. `why` names the data folder as {0}.
TEST(FolderRights, AFailedGrantIsLogged) {
  set_service_log_echo(false);
  struct Case {
    const char* name;
    const char* group;
    std::function<bool(const fs::path& folder)> make;  // false: not possible on this file system
    std::string why;
    size_t times;  // the line in the log, of two grants
  };
  // An entry refusing the change is met by the first grant alone: the
  // folder is the group's after it, and its entries are no longer walked.
  const std::vector<Case> cases = {
      {"no such group", "no-such-group-here", [](const fs::path&) { return true; },
       "no group no-such-group-here on this system", 2},
      {"an entry that refuses the change", "4242",
       [](const fs::path& folder) {
         test::write_text(folder / "locked.json", "{}");
         return set_immutable(folder / "locked.json", true);
       },
       "locked.json: chown: Operation not permitted", 1},
      {"another account's link in the folder's place", "4242",
       [](const fs::path& folder) {
         fs::rename(folder, fs::path(folder) += ".vault");
         fs::create_directory_symlink(fs::path(folder) += ".vault", folder);
         return ::lchown(folder.c_str(), 65534, 100) == 0;
       },
       "{0} is a link to {0}.vault owned by nobody (uid 65534): not followed", 1},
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
    // Behind a refused way the log itself cannot be written: the line goes
    // to the standard output alone (the journal), and nothing lands where
    // the link leads.
    const bool refused_way = fs::is_symlink(data_dir());
    const fs::path echoed = fs::path(data.dir()) / "echoed.txt";
    int saved_stdout = -1;
    if (refused_way) {
      set_service_log_echo(true);
      std::fflush(stdout);
      saved_stdout = ::dup(STDOUT_FILENO);
      const int to = ::open(echoed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(to, 0);
      ::dup2(to, STDOUT_FILENO);
      ::close(to);
    }
    grant_data_dir_users_modify();
    grant_data_dir_users_modify();
    if (refused_way) {
      ::dup2(saved_stdout, STDOUT_FILENO);
      ::close(saved_stdout);
      set_service_log_echo(false);
      EXPECT_FALSE(fs::exists(fs::path(data_dir()) += ".vault/service.log"));
    }
    (void)set_immutable(data_dir() / "locked.json", false);
    const std::string log = test::read_text(refused_way ? echoed : service_log_path());
    const std::string line = fmt::format("Folder rights not granted on {}: {}", data_dir().string(),
                                         fmt::format(fmt::runtime(c.why), data_dir().string()));
    size_t times = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++times;
    EXPECT_EQ(times, c.times) << log;
  }
  set_service_log_echo(true);
}

// A command as nobody in the users group: the member of these tests. Its
// exit status (-1: still running after a minute).
int as_member(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=100", "--clear-groups"});
  test::TempDir out;
  test::ChildProcess child(argv, {}, out.path());
  return child.wait(std::chrono::seconds(60)).value_or(-1);
}

// Who may do what with a file: owner, group, mode and both ACLs.
struct Rights {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::string access, defaults;
  bool operator==(const Rights&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rights& r) {
  return os << fmt::format("{}:{} {:o} [{}] [{}]", r.uid, r.gid, r.mode, r.access, r.defaults);
}

Rights rights_of(const fs::path& p) {
  Rights r;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return r;
  r.uid = st.st_uid;
  r.gid = st.st_gid;
  r.mode = st.st_mode;
  const auto text = [&](acl_type_t type) {
    acl_t acl = acl_get_file(p.c_str(), type);
    if (!acl) return std::string("none");
    char* t = acl_to_any_text(acl, nullptr, ',', 0);
    std::string out = t ? t : "";
    acl_free(t);
    acl_free(acl);
    return out;
  };
  r.access = text(ACL_TYPE_ACCESS);
  if (S_ISDIR(st.st_mode)) r.defaults = text(ACL_TYPE_DEFAULT);
  return r;
}

// The data folder on a disk the group can write (drwxrwsr-x root:users),
// where a member can put a link of their own in the folder's place, to a
// root-only folder (the vault). The real service follows only a link root
// made: behind a member's link, swapped in after a start or planted before
// the first, the vault keeps its owner, group, mode and ACL, the member still
// cannot read or append to what it holds, and the start fails (the service
// manager tries again later) with the link and its owner in the log. A
// folder of the member's own in the data folder's place gives them nothing
// beyond it, whatever links it holds. Root's own link to the vault gets the
// rights.
TEST(FolderRights, OnlyRootsLinkOnTheWayToTheDataFolderIsFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  struct Case {
    const char* name;
    bool start_first;
    const char* member;  // the member's shell command, with the disk as $0 and the vault as $1; null: root's link
    bool runs;
    bool granted;
  };
  const Case cases[] = {
      {"a member swaps the folder for a link after a start", true,
       R"(mv "$0/brolt" "$0/brolt.old" && ln -s "$1" "$0/brolt")", false, false},
      {"a member plants the link before the first start", false, R"(ln -s "$1" "$0/brolt")", false, false},
      {"a member swaps in a folder of their own with links to the vault", true,
       R"(mv "$0/brolt" "$0/brolt.old" && mkdir "$0/brolt" && ln -s "$1" "$0/brolt/vault" &&
          ln -s "$1/secret.txt" "$0/brolt/secret.txt")",
       true, false},
      {"root makes the link", false, nullptr, true, true},
  };
  const auto started = [](const test::ChildProcess& service) {
    return test::eventually(
        [&] { return service.out().find("No prior speed test found in database") != std::string::npos; },
        std::chrono::seconds(60));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DataDirFixture data;
    ASSERT_EQ(::chmod(data.dir().c_str(), 0755), 0);
    const fs::path top = fs::canonical(data.dir());
    const fs::path disk = top / "disk", vault = top / "vault", secret = vault / "secret.txt";
    const fs::path folder = disk / "brolt";
    fs::create_directory(disk);
    ASSERT_EQ(::chown(disk.c_str(), 0, 100), 0);
    ASSERT_EQ(::chmod(disk.c_str(), 02775), 0);
    fs::create_directory(vault);
    ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
    test::write_text(secret, "root only");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    data.env().set("BROLT_DATA_DIR", folder.string());

    if (c.start_first) {
      fs::create_directory(folder);
      test::TempDir out;
      test::ChildProcess first({BROLT_SERVICE_BIN, "standalone"}, {}, out.path());
      ASSERT_TRUE(started(first)) << first.out();
      first.signal(SIGTERM);
      ASSERT_EQ(first.wait(std::chrono::seconds(60)), 0) << first.out();
    }
    if (c.member)
      ASSERT_EQ(as_member({"sh", "-c", c.member, disk.string(), vault.string()}), 0);
    else
      fs::create_directory_symlink(vault, folder);
    const Rights vault_was = rights_of(vault), secret_was = rights_of(secret);
    ASSERT_NE(as_member({"cat", secret.string()}), 0);

    test::TempDir out;
    test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, {}, out.path());
    if (c.runs) {
      ASSERT_TRUE(started(service)) << service.out();
      service.signal(SIGTERM);
      EXPECT_EQ(service.wait(std::chrono::seconds(60)), 0) << service.out();
    } else {
      EXPECT_EQ(service.wait(std::chrono::seconds(60)), 1) << service.out();
      const std::string why =
          fmt::format("{} is a link to {} owned by nobody (uid 65534): not followed", folder.string(), vault.string());
      EXPECT_NE(service.out().find(fmt::format("Folder rights not granted on {}: {}", folder.string(), why)),
                std::string::npos)
          << service.out();
      EXPECT_NE(service.out().find("The service loop cannot start without its database: " + why), std::string::npos)
          << service.out();
    }
    if (c.granted) {
      EXPECT_EQ(rights_of(vault).gid, 100u);
      EXPECT_EQ(as_member({"cat", secret.string()}), 0);
      continue;
    }
    EXPECT_EQ(rights_of(vault), vault_was);
    EXPECT_EQ(rights_of(secret), secret_was);
    EXPECT_NE(as_member({"cat", secret.string()}), 0);
    EXPECT_NE(as_member({"sh", "-c", R"(echo more >> "$0")", secret.string()}), 0);
    EXPECT_EQ(test::read_text(secret), "root only");
  }
}

// The desktop runs as its user, who may have made the link on the way to
// the data folder: it reads usage.db through a link root or its own account
// made, and refuses one another account of the group made, saying so.
TEST(FolderRights, TheDesktopReadsOnlyThroughALinkRootOrItsOwnAccountMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  struct Case {
    const char* name;
    uid_t owner;  // of the link; the desktop runs as nobody (65534)
    bool read;
  };
  const Case cases[] = {
      {"root's link", 0, true},
      {"the desktop's own account's link", 65534, true},
      {"another account's link", 4242, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DataDirFixture data;
    ASSERT_EQ(::chmod(data.dir().c_str(), 0755), 0);
    const fs::path top = fs::canonical(data.dir());
    const fs::path disk = top / "disk", store = top / "store", folder = disk / "brolt";
    fs::create_directory(disk);
    ASSERT_EQ(::chown(disk.c_str(), 0, 100), 0);
    ASSERT_EQ(::chmod(disk.c_str(), 02775), 0);
    {
      set_service_log_echo(false);
      auto db = open_usage_db(store / "usage.db");
      set_service_log_echo(true);
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(
          db->exec("INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, "
                   "throttle_status, recorded_at) VALUES (42.5, 10, 20, 3, 'normal', 1700000000)"));
      // As the desktop lays it down: nobody only reads here.
      ASSERT_TRUE(db->exec(kSpeedSourceColumnSql));
    }
    ASSERT_TRUE(grant_group_modify(store, 100));
    fs::create_directory_symlink(store, folder);
    ASSERT_EQ(::lchown(folder.c_str(), c.owner, 100), 0);
    data.env().set("BROLT_DATA_DIR", folder.string());

    auto answers = test::desktop_user_calls(
        data, {R"({"id":1,"window":"dashboard","command":"get_speed_test_history","args":{}})"});
    nlohmann::json a = answers[1];
    if (c.read) {
      EXPECT_EQ(a["ok"], true) << a.dump();
      EXPECT_EQ(a["value"].size(), 1u) << a.dump();
      continue;
    }
    EXPECT_EQ(a["ok"], false) << a.dump();
    const std::string error = a.value("error", "");
    EXPECT_NE(
        error.find(fmt::format("{} is a link to {} owned by uid 4242: not followed", folder.string(), store.string())),
        std::string::npos)
        << error;
  }
}

// Once the folder is the group's, the programs give the group what they
// make there, through the descriptor they made it with, whatever mode it was
// made with (a 0644 file under the folder's default ACL would be read-only
// for the group): the database and the companions SQLite makes from its
// mode and owner included. A file found at a name they open to create, and
// a file they make in another folder, keep their rights.
TEST(FolderRights, TheProgramsGiveTheGroupWhatTheyMakeNotWhatTheyFind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a file's owner";
  test::DataDirFixture data;
  ASSERT_EQ(data_group(), 100u);
  set_service_log_echo(false);
  const fs::path dir = data_dir();
  fs::create_directories(dir);
  grant_data_dir_users_modify();
  ASSERT_EQ(mode_group_rights(dir), "rwx");

  test::write_text(dir / "found.json", "theirs");
  ASSERT_EQ(::chown((dir / "found.json").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod((dir / "found.json").c_str(), 0600), 0);
  const Rights found = rights_of(dir / "found.json");

  ASSERT_TRUE(write_file_atomic(dir / "atomic.json", "{}", 0644));
  ASSERT_TRUE(write_file_new(dir / "new.json", "{}", 0644));
  ASSERT_FALSE(read_device_id(dir / "device_id").empty());
  append_service_log("a line");
  for (const char* name : {"found.json", "opened.json"}) {
    auto fd = open_shared_file(dir / name, O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_TRUE(fd) << fd.error().message;
    ::close(*fd);
  }
  FakeClock clock;
  auto db = open_loop_usage_db(usage_db_fixed_path(), clock);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("INSERT INTO system_info VALUES ('k', 'v', 1)"));
  ASSERT_TRUE(write_file_atomic(data.dir() / "elsewhere.json", "{}", 0644));
  set_service_log_echo(true);

  for (const char* name : {"atomic.json", "new.json", "device_id", "service.log", "opened.json", "usage.db",
                           "usage.db-wal", "usage.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_gid, 100u) << name;
    EXPECT_EQ(mode_group_rights(dir / name), "rw-") << name;
    EXPECT_EQ(effective_rights(dir / name, 100), "rw-") << name;
  }
  EXPECT_EQ(rights_of(dir / "found.json"), found);
  const Rights elsewhere = rights_of(data.dir() / "elsewhere.json");
  EXPECT_EQ(elsewhere.mode & 07777, 0644u) << elsewhere;
  EXPECT_EQ(elsewhere.gid, 0u) << elsewhere;
}

// The real service's starts, in this process, on the data folder.
void start_and_stop_service() {
  FakeClock clock(static_cast<int64_t>(std::time(nullptr)));
  MemoryRegistry registry;
  set_service_log_echo(false);
  {
    ServiceSteps steps(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
    EXPECT_TRUE(steps.start_before_timers());
    EXPECT_TRUE(steps.shutdown());
  }
  set_service_log_echo(true);
}

// The folder is the group's to write, and a rename keeps a file's owner,
// mode and ACL: a member moves a root-only file and another account's
// private file from a folder they can write on the same disk into the data
// folder. At the next start both keep their rights, and the member still
// cannot read them. The file system's lost+found, there before the first
// start, is never the group's either.
TEST(FolderRights, WhatAMemberMovesInKeepsItsRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test::DataDirFixture data;
  ASSERT_EQ(data_group(), 100u);
  ASSERT_EQ(::chmod(data.dir().c_str(), 0755), 0);
  const fs::path dir = data_dir(), share = data.dir() / "share", lost = dir / "lost+found";
  fs::create_directories(lost);
  ASSERT_EQ(::chmod(lost.c_str(), 0700), 0);
  test::write_text(lost / "#12", "recovered");
  ASSERT_EQ(::chmod((lost / "#12").c_str(), 0600), 0);
  const Rights lost_was = rights_of(lost), lost_file_was = rights_of(lost / "#12");
  fs::create_directory(share);
  ASSERT_EQ(::chmod(share.c_str(), 0777), 0);
  struct Moved {
    const char* name;
    uid_t uid;
    gid_t gid;
  };
  const Moved moved[] = {{"root-only.json", 0, 0}, {"private.json", 4242, 100}};
  for (const auto& m : moved) {
    test::write_text(share / m.name, "secret");
    ASSERT_EQ(::chown((share / m.name).c_str(), m.uid, m.gid), 0);
    ASSERT_EQ(::chmod((share / m.name).c_str(), 0600), 0);
  }

  start_and_stop_service();  // nobody but root could put anything there yet
  ASSERT_EQ(rights_of(dir).gid, 100u);
  std::map<std::string, Rights> was;
  for (const auto& m : moved) {
    ASSERT_EQ(as_member({"mv", (share / m.name).string(), (dir / m.name).string()}), 0) << m.name;
    was[m.name] = rights_of(dir / m.name);
    ASSERT_EQ(was[m.name].uid, m.uid);
  }
  start_and_stop_service();

  for (const auto& m : moved) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(rights_of(dir / m.name), was[m.name]);
    EXPECT_NE(as_member({"cat", (dir / m.name).string()}), 0);
  }
  EXPECT_EQ(rights_of(lost), lost_was);
  EXPECT_EQ(rights_of(lost / "#12"), lost_file_was);
  // What the service made is the group's all the same.
  for (const char* name : {"usage.db", "service.log", "config.json"})
    EXPECT_EQ(as_member({"sh", "-c", R"(test -r "$0" && test -w "$0")", (dir / name).string()}), 0) << name;
}

// On a disk the group can write, a member can rename a folder root keeps
// from them (the disk's lost+found) into the data folder's place, the data
// folder moved away, while the service is stopped or while it runs. The
// start, or the pass that follows the path, makes that folder the group's
// like any other in that place, but what it holds is root's, not the
// programs': it keeps its rights, and the member still cannot read it.
TEST(FolderRights, WhatAFolderAMemberMovesInPlaceHoldsKeepsItsRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "while the service runs" : "while the service is stopped");
    test::DataDirFixture data;
    ASSERT_EQ(::chmod(data.dir().c_str(), 0755), 0);
    const fs::path disk = fs::canonical(data.dir()) / "disk", folder = disk / "brolt", lost = disk / "lost+found";
    fs::create_directories(lost);
    ASSERT_EQ(::chown(disk.c_str(), 0, 100), 0);
    ASSERT_EQ(::chmod(disk.c_str(), 02775), 0);
    ASSERT_EQ(::chmod(lost.c_str(), 0700), 0);
    test::write_text(lost / "#12", "recovered");
    ASSERT_EQ(::chmod((lost / "#12").c_str(), 0600), 0);
    const Rights file_was = rights_of(lost / "#12");
    data.env().set("BROLT_DATA_DIR", folder.string());
    FakeClock clock(static_cast<int64_t>(std::time(nullptr)));
    MemoryRegistry registry;
    set_service_log_echo(false);
    {
      ServiceSteps steps(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
      ASSERT_TRUE(steps.start_before_timers());
      if (!running) { EXPECT_TRUE(steps.shutdown()); }
      ASSERT_EQ(
          as_member({"sh", "-c", R"(mv "$0/brolt" "$0/brolt.old" && mv "$0/lost+found" "$0/brolt")", disk.string()}),
          0);
      if (running) {
        steps.database_names();
        EXPECT_TRUE(steps.shutdown());
      }
    }
    set_service_log_echo(true);
    if (!running) start_and_stop_service();
    EXPECT_EQ(rights_of(folder).gid, 100u);
    EXPECT_EQ(rights_of(folder / "#12"), file_was);
    EXPECT_NE(as_member({"cat", (folder / "#12").string()}), 0);
    // The programs' own files there are the group's all the same.
    EXPECT_EQ(as_member({"sh", "-c", R"(test -r "$0" && test -w "$0")", (folder / "usage.db").string()}), 0);
  }
}

// A folder bound at a root-only place: its parent on its own file system is
// the group's, where a member moved a root-only folder to the name bound.
// What it holds keeps its rights; the folder is the group's.
TEST(FolderRights, WhatAFolderBoundInPlaceHoldsKeepsItsRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path shared = dir / "shared", kept = shared / "kept", safe = dir / "safe", bound = safe / "brolt";
  fs::create_directories(kept);
  fs::create_directories(bound);
  ASSERT_EQ(::chown(shared.c_str(), 0, 100), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
  ASSERT_EQ(::chmod(safe.c_str(), 0755), 0);
  test::write_text(kept / "secret", "root's");
  ASSERT_EQ(::chmod((kept / "secret").c_str(), 0600), 0);
  const Rights file_was = rights_of(kept / "secret");
  ASSERT_EQ(as_member({"mv", kept.string(), (shared / "brolt").string()}), 0);
  const fs::path source = shared / "brolt";
  // The mount lives in a namespace of the child's own, gone with it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
    if (::mount(source.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(3);
    ::_exit(grant_group_modify(bound, 100) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(rights_of(source).gid, 100u);
  EXPECT_EQ(rights_of(source / "secret"), file_was);
  EXPECT_NE(as_member({"cat", (source / "secret").string()}), 0);
}

// A member (nobody, in the users group) renaming `from` to `to` over and
// over until stopped, as fast as the kernel takes it: a folder on the way
// need not exist yet, nor be theirs to write.
class RenameLoop {
 public:
  RenameLoop(const fs::path& from, const fs::path& to) : from_(from.string()), to_(to.string()) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(100, 100, 100) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    for (;;) (void)::rename(from_.c_str(), to_.c_str());
  }
  RenameLoop(const RenameLoop&) = delete;
  RenameLoop& operator=(const RenameLoop&) = delete;
  ~RenameLoop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  std::string from_, to_;
  pid_t pid_ = -1;
};

// The first start makes the folder the group's only after what is in it,
// and a folder in it (updates/) only after what that holds: a member's
// rename of a root-only file into either, looping through real first
// starts, lands only once the folder is the group's, and the file keeps its
// rights. The data folder is made by the start, or there before it as an
// install leaves it.
TEST(FolderRights, AMembersRenameDuringTheFirstStartKeepsItsRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  using namespace std::chrono_literals;
  test::DataDirFixture data;
  ASSERT_EQ(data_group(), 100u);
  ASSERT_EQ(::chmod(data.dir().c_str(), 0755), 0);
  // A folder of the group's on the same disk, for the member to rename from.
  const fs::path dir = data_dir(), share = data.dir() / "share";
  fs::create_directory(share);
  ASSERT_EQ(::chown(share.c_str(), 0, 100), 0);
  ASSERT_EQ(::chmod(share.c_str(), 0770), 0);
  const fs::path targets[] = {dir / "secret", dir / "updates" / "secret"};
  const fs::path sources[] = {share / "secret", share / "update-secret"};
  RenameLoop into_folder(sources[0], targets[0]);
  RenameLoop into_updates(sources[1], targets[1]);
  for (int run = 0; run < 12; ++run) {
    const bool made_before = run % 2 == 1;
    SCOPED_TRACE(fmt::format("run {}, the folder {}", run, made_before ? "made before" : "made by the start"));
    fs::remove_all(dir);
    for (const auto& s : sources) {
      test::write_text(s, "root only");
      ASSERT_EQ(::chmod(s.c_str(), 0600), 0);
    }
    const Rights was = rights_of(sources[0]);
    if (made_before) fs::create_directories(dir / "updates");
    {
      test::TempDir out;
      test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, {}, out.path());
      ASSERT_TRUE(
          test::eventually([&] { return fs::exists(targets[0]) && (!made_before || fs::exists(targets[1])); }, 60s))
          << service.out();
      // The grant is done: the rest of the start is not this test's.
      service.signal(SIGKILL);
      ASSERT_TRUE(service.wait(60s)) << service.out();
    }
    for (size_t i = 0; i < (made_before ? 2u : 1u); ++i) EXPECT_EQ(rights_of(targets[i]), was) << targets[i];
  }
  EXPECT_NE(as_member({"cat", targets[0].string()}), 0);
}

// A data folder left sticky and writable by all (a tmpfs mounted without
// mode=, a folder made 1777) loses both bits at the first start: a desktop
// user of the group then replaces the config.json the service made, and
// nobody outside the group writes there.
TEST(FolderRights, AStickyFolderWritableByAllLetsTheDesktopSaveThePlan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test::DataDirFixture data;
  ASSERT_EQ(data_group(), 100u);
  ASSERT_EQ(::chmod(data.dir().c_str(), 0755), 0);
  fs::create_directories(data_dir());
  ASSERT_EQ(::chmod(data_dir().c_str(), 01777), 0);

  start_and_stop_service();
  const Rights folder = rights_of(data_dir());
  EXPECT_EQ(folder.mode & 07777, 02775u) << folder;
  EXPECT_EQ(folder.gid, 100u) << folder;
  ASSERT_EQ(rights_of(config_path()).uid, 0u);  // the service's, not the desktop user's

  auto answers = test::desktop_user_calls(
      data,
      {R"({"id":1,"window":"dashboard","command":"save_quota_plan","args":{"isUnlimited":false,"quotaGb":50,"resetDay":15}})"});
  EXPECT_EQ(answers[1]["ok"], true) << answers[1].dump();
  auto saved = nlohmann::json::parse(test::read_text(config_path()), nullptr, false);
  EXPECT_EQ(saved.value("quota_bytes", uint64_t{0}), 50ull << 30) << saved.dump();
  EXPECT_EQ(saved.value("reset_day", 0), 15) << saved.dump();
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
