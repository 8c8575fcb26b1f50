/*
 * Runs one set of checks against a registry kept in memory and one kept in a JSON file, then tests
 * what is special to the file: sharing between openers, locking and refusal. Separate registry
 * objects on the same two paths stand for separate programs, and they meet through the store and
 * its lock file alone. Writes take the lock and can fail with a message, while reads go on without
 * it. The later tests damage or lock the store on purpose and check that a refused write leaves it
 * as it was.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/program_log.h"
#include "platform/testing/memory_registry.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// Expects an empty registry, since the first check is that the key is absent. Fatal checks return
// from this function alone, so a caller carries on after one fails.
void exercise(Registry& r) {
  const std::string key = "SOFTWARE\\Microsoft\\WindowsUpdate\\UX\\Settings";
  EXPECT_FALSE(r.key_exists(Hive::LocalMachine, key));
  ASSERT_TRUE(r.set_value(Hive::LocalMachine, key, "PauseFeatureUpdatesEndTime", std::string("2026-12-31T00:00:00Z")));
  ASSERT_TRUE(r.set_value(Hive::LocalMachine, key, "Flag", uint32_t{7}));
  // Setting a value created the key along with its parents, and lookups ignore letter case, so a
  // lower-case ancestor is found.
  EXPECT_TRUE(r.key_exists(Hive::LocalMachine, "software\\microsoft\\windowsupdate"));
  EXPECT_FALSE(r.key_exists(Hive::CurrentUser, key));
  EXPECT_EQ(r.get_string(Hive::LocalMachine, key, "pausefeatureupdatesendtime"), "2026-12-31T00:00:00Z");
  EXPECT_EQ(r.get_dword(Hive::LocalMachine, key, "Flag"), 7u);
  EXPECT_EQ(r.get_dword(Hive::LocalMachine, key, "PauseFeatureUpdatesEndTime"), std::nullopt);  // wrong type
  ASSERT_TRUE(r.delete_value(Hive::LocalMachine, key, "FLAG"));
  // The value went with the call above, under a differently cased name; deleting what is absent is
  // an error, not a silent success.
  EXPECT_FALSE(r.delete_value(Hive::LocalMachine, key, "Flag"));
  EXPECT_EQ(r.get_dword(Hive::LocalMachine, key, "Flag"), std::nullopt);

  ASSERT_TRUE(r.create_key(Hive::LocalMachine, "A\\B\\C"));
  ASSERT_TRUE(r.create_key(Hive::LocalMachine, "A\\D"));
  auto subs = r.subkeys(Hive::LocalMachine, "A");
  ASSERT_TRUE(subs);
  // Just the direct children are listed, so C under B does not appear.
  EXPECT_EQ(*subs, (std::vector<std::string>{"B", "D"}));
  ASSERT_TRUE(r.delete_tree(Hive::LocalMachine, "a\\b"));
  EXPECT_FALSE(r.key_exists(Hive::LocalMachine, "A\\B\\C"));
  EXPECT_FALSE(r.subkeys(Hive::LocalMachine, "Nope"));
}

TEST(Registry, MemoryBackend) {
  MemoryRegistry r;
  exercise(r);
}

TEST(Registry, FileBackendPersistsAndSharesBetweenOpeners) {
  test::TempDir dir;
  auto a = make_file_registry(dir / "registry.json", dir / "run/registry.lock");
  exercise(*a);
  auto b = make_file_registry(dir / "registry.json", dir / "run/registry.lock");
  // b was opened before this write, so it can see the value only by going back to the file. 1 <<
  // 40 does not fit in 32 bits, which shows that the wide type survives storage.
  ASSERT_TRUE(a->set_value(Hive::CurrentUser, "Software\\X", "v", uint64_t{1} << 40));
  EXPECT_EQ(b->get_value(Hive::CurrentUser, "Software\\X", "v"), RegValue{uint64_t{1} << 40});
}

TEST(Registry, FileBackendConcurrentWritersLoseNothing) {
  test::TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // Each thread opens its own registry, so no in-memory object is shared and the writers are
      // kept apart by the lock file. Names run from v0 to v24 for the first thread and from v300
      // to v324 for the last, 100 in all; a write that overwrote another's would leave one
      // missing.
      auto r = make_file_registry(dir / "registry.json", dir / "run/registry.lock");
      for (int i = 0; i < 25; i++)
        (void)r->set_value(Hive::LocalMachine, "K", "v" + std::to_string(t * 100 + i), uint32_t(i));
    });
  }
  for (auto& th : threads) th.join();
  auto r = make_file_registry(dir / "registry.json", dir / "run/registry.lock");
  for (int t = 0; t < 4; t++)
    for (int i = 0; i < 25; i++)
      EXPECT_EQ(r->get_dword(Hive::LocalMachine, "K", "v" + std::to_string(t * 100 + i)), uint32_t(i));
}

// A writer's lock lives in a folder only its account can open; a holder that
// never lets go costs a write a logged refusal after the time limit, and
// readers need no lock at all.
TEST(Registry, FileBackendLockWaitHasATimeLimit) {
  test::TempDir dir;
  std::vector<std::string> logged;
  // The callback refers to the local list, so it is taken out again before the test ends.
  set_program_log([&](std::string_view line) { logged.emplace_back(line); });
  auto r = make_file_registry(dir / "registry.json", dir / "run/registry.lock");
  // This first write also creates the run folder and the lock file that the steps below inspect
  // and open.
  ASSERT_TRUE(r->set_value(Hive::LocalMachine, "K", "v", uint32_t{1}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  int holder = ::open((dir / "run/registry.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // flock belongs to the open file description, so this separate open shuts out the registry even
  // within the same process. Closing the descriptor releases it, and the next write succeeds.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  auto st_write = r->set_value(Hive::LocalMachine, "K", "v", uint32_t{2});
  ASSERT_FALSE(st_write);
  EXPECT_NE(st_write.error().find("held by another process"), std::string::npos) << st_write.error();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("[Registry] The registry store was not changed: ")) << logged[0];
  EXPECT_EQ(r->get_dword(Hive::LocalMachine, "K", "v"), 1u);  // reads go on
  ::close(holder);
  EXPECT_TRUE(r->set_value(Hive::LocalMachine, "K", "v", uint32_t{3}));
  set_program_log(nullptr);

  // A lock folder another account could open is refused, not used.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  test::TempDir open_dir;
  fs::create_directories(open_dir / "run");
  ASSERT_EQ(::chown((open_dir / "run").c_str(), 65534, 65534), 0);
  auto other = make_file_registry(open_dir / "registry.json", open_dir / "run/registry.lock");
  auto refused = other->set_value(Hive::LocalMachine, "K", "v", uint32_t{1});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("belongs to uid 65534"), std::string::npos) << refused.error();
}

// A store that is there but cannot be read holds values this writer does
// not know: its write fails and the file stays. Only one read whole that is
// not a store is replaced, as before.
TEST(Registry, AStoreThatCannotBeReadIsKeptAndOnlyAMalformedOneIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> plant;
    bool as_member;  // the writer runs as another account, in the group
    bool replaced;
  };
  // Filled by the busy case's plant function and closed by the loop after the write attempt; -1
  // means that no lock is held.
  int held = -1;  // the busy case's lock
  const std::vector<Case> cases = {
      {"other names the group may not read",
       [](const fs::path& dir) {
         fs::rename(dir / "registry.json", dir / "elsewhere");
         ASSERT_EQ(::chown((dir / "elsewhere").c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0600), 0);
         // The store now has two names and belongs to another account with mode 0600. The writer
         // is root and could open it, so the refusal has to come from the registry's own checks.
         fs::create_hard_link(dir / "elsewhere", dir / "registry.json");
       },
       false, false},
      {"a FIFO",
       [](const fs::path& dir) {
         fs::remove(dir / "registry.json");
         // Opening a FIFO for reading normally blocks until a writer appears, so this case also
         // shows that the attempt comes back.
         ASSERT_EQ(::mkfifo((dir / "registry.json").c_str(), 0666), 0);
       },
       false, false},
      {"over the size cap", [](const fs::path& dir) { fs::resize_file(dir / "registry.json", kSmallFileMaxBytes + 1); },
       false, false},
      {"a read the kernel refuses the writer",
       [](const fs::path& dir) { ASSERT_EQ(::chmod((dir / "registry.json").c_str(), 0600), 0); }, true, false},
      {"busy: the writers' lock held",
       [&held](const fs::path& dir) {
         held = ::open((dir / "run/registry.lock").c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(held, 0);
         ASSERT_EQ(::flock(held, LOCK_EX), 0);
       },
       false, false},
      {"not a JSON object", [](const fs::path& dir) { test::write_text(dir / "registry.json", "[1, 2"); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Lets the other account create and rename files in this folder, so that in the member case
    // the unreadable store is what stops the write.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    auto other = make_file_registry(dir / "registry.json", dir / "run/registry.lock");
    // Seeds a valid store for the plant functions to alter, and creates the lock file that the
    // busy case opens.
    ASSERT_TRUE(other->set_value(Hive::LocalMachine, "Other", "kept", std::string("yes")));
    c.plant(dir.path());
    // Taken after planting, so the comparison at the end shows what the write attempt did and not
    // what the case set up.
    const FileStamp before = file_stamp(dir / "registry.json");
    struct stat planted {};
    ASSERT_EQ(::lstat((dir / "registry.json").c_str(), &planted), 0);

    bool written = false;
    if (c.as_member) {
      // The run folder made by the seeding write is open to its owner alone, so the other account
      // gets a lock folder of its own.
      fs::create_directories(dir / "member");
      ASSERT_EQ(::chown((dir / "member").c_str(), 65534, 100), 0);
      ASSERT_EQ(::chmod((dir / "member").c_str(), 0700), 0);
      // The ids are dropped for good, so this happens in a child and the test process stays root
      // for the cases that follow.
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Groups and group id go first, because once the user id is no longer root the kernel
        // would refuse to change them.
        const bool dropped =
            ::setgroups(0, nullptr) == 0 && ::setresgid(100, 100, 100) == 0 && ::setresuid(65534, 65534, 65534) == 0;
        // _exit leaves without running destructors, so the child does not remove the temporary
        // folder its parent still uses.
        if (!dropped) ::_exit(2);
        auto mine = make_file_registry(dir / "registry.json", dir / "member/registry.lock");
        auto st = mine->set_value(Hive::LocalMachine, "Mine", "v", uint32_t{1});
        // 1: refused for the store it could not read, and nothing else.
        ::_exit(st ? 0 : st.error().find("registry.json cannot be read (cannot open") != std::string::npos ? 1 : 3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // 0 means written and 1 the expected refusal; 2 (ids not dropped) and 3 (some other error)
      // fail here instead of passing as a refusal.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << status;
      written = WEXITSTATUS(status) == 0;
    } else {
      std::vector<std::string> logged;
      set_program_log([&](std::string_view line) { logged.emplace_back(line); });
      auto mine = make_file_registry(dir / "registry.json", dir / "run/registry.lock");
      auto st = mine->set_value(Hive::LocalMachine, "Mine", "v", uint32_t{1});
      set_program_log(nullptr);
      written = st.has_value();
      if (!written) {
        EXPECT_TRUE(st.error().starts_with("The registry store ")) << st.error();
        EXPECT_FALSE(logged.empty());
      }
    }
    EXPECT_EQ(written, c.replaced);
    // Resetting to -1 while closing keeps later cases from closing the descriptor a second time.
    if (held >= 0) ::close(std::exchange(held, -1));
    if (!c.replaced) {
      EXPECT_EQ(file_stamp(dir / "registry.json"), before);
      struct stat now {};
      ASSERT_EQ(::lstat((dir / "registry.json").c_str(), &now), 0);
      // The same inode and mode show that the file was neither swapped for a new one nor altered
      // in its permissions.
      EXPECT_EQ(now.st_ino, planted.st_ino);
      EXPECT_EQ(now.st_mode, planted.st_mode);
      continue;
    }
    auto fresh = make_file_registry(dir / "registry.json", dir / "run/registry.lock");
    // Read through a new opener, so the value must have reached the replaced file.
    EXPECT_EQ(fresh->get_dword(Hive::LocalMachine, "Mine", "v"), 1u);
  }
}

}  // namespace
}  // namespace brolt
