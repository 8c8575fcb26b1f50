// The walk to a shared folder: links as the kernel follows them, except one
// another account owns, which refuses the way.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "common/safe_folder.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// A link of `owner`, as another account would have made it.
void link_of(uid_t owner, const std::string& target, const fs::path& at) {
  fs::create_symlink(target, at);
  ASSERT_EQ(::lchown(at.c_str(), owner, 100), 0) << at;
}

TEST(SafeFolder, FollowsOnlyLinksNoOtherAccountCouldHaveMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another account";
  test::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  fs::create_directories(top / "real/a/b");
  test::write_text(top / "real/file", "x");
  fs::create_symlink("real/a", top / "rel");
  fs::create_symlink("rel", top / "l2");
  fs::create_symlink("../../real", top / "real/a/up");
  fs::create_symlink(top / "real", top / "abs");
  fs::create_symlink("loop2", top / "loop1");
  fs::create_symlink("loop1", top / "loop2");
  link_of(65534, "real", top / "member");
  fs::create_symlink("member", top / "to-member");

  struct Case {
    const char* name;
    const char* walk;
    bool make_missing;
    const char* lands;      // the folder reached, below the top; null when refused
    std::string refusal;    // part of the reason
    const char* never = 0;  // a folder the walk must not make
  };
  const std::string nobody_link = (top / "member").string() + " is a link to real owned by nobody (uid 65534)";
  const Case cases[] = {
      {"a folder", "real/a", false, "real/a", ""},
      {"a relative link", "rel/b", false, "real/a/b", ""},
      {"a link to a link", "l2/b", false, "real/a/b", ""},
      {"'..' inside a link", "real/a/up/a", false, "real/a", ""},
      // Not top/a/b, as a path taken by its text would have it.
      {"'..' after a link leaves its target", "rel/../a/b", false, "real/a/b", ""},
      {"an absolute link", "abs/a/./b/", false, "real/a/b", ""},
      {"a loop", "loop1", false, nullptr, "more than 40 links on the way"},
      {"another account's link", "member/a", false, nullptr, nobody_link},
      {"another account's link behind root's", "to-member/a", false, nullptr, nobody_link},
      {"a file on the way", "real/file/x", false, nullptr, (top / "real/file").string() + " is not a folder"},
      {"a missing folder", "real/none", false, nullptr,
       "cannot open " + (top / "real/none").string() + ": No such file or directory"},
      {"made when missing, behind root's link", "rel/new/deeper", true, "real/a/new/deeper", ""},
      {"never made past another account's link", "member/made", true, nullptr, nobody_link, "real/made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = open_safe_folder(top / c.walk, c.make_missing);
    if (c.never) { EXPECT_FALSE(fs::exists(top / c.never)); }
    if (!c.lands) {
      ASSERT_FALSE(got) << got->path();
      EXPECT_NE(got.error().find(c.refusal), std::string::npos) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->path(), top / c.lands);
    // The descriptor holds the very folder the path names.
    struct stat held {
    }, named{};
    ASSERT_EQ(::fstat(got->fd(), &held), 0);
    ASSERT_EQ(::stat((top / c.lands).c_str(), &named), 0);
    EXPECT_TRUE(S_ISDIR(held.st_mode));
    EXPECT_EQ(std::pair(held.st_dev, held.st_ino), std::pair(named.st_dev, named.st_ino));
  }

  // A relative path starts at the working folder; ".." above "/" stays there.
  const fs::path was = fs::current_path();
  fs::current_path(top / "real");
  auto relative = open_safe_folder("../rel/b");
  fs::current_path(was);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(relative->path(), top / "real/a/b");
  auto root = open_safe_folder("/../..");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->path(), "/");
}

// The exit status of `walk` run as another account (nobody, in the users
// group), in a child of this process: 0 when it returns true.
int as_member(const std::function<bool()>& walk) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(100, 100, 100) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    ::_exit(walk() ? 0 : 1);
  }
  int status = -1;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The data folder is the service's to make: a program of another account
// (the desktop) walking to it or into it makes nothing of the way up to it,
// also where it could, and makes what is missing below it once it is there.
TEST(SafeFolder, AnotherAccountMakesNoDataFolderOnlyWhatIsBelowIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test::DataDirFixture data;
  ASSERT_EQ(::chmod(data.dir().c_str(), 0755), 0);
  const fs::path disk = fs::canonical(data.dir()) / "disk", dir = disk / "brolt";
  fs::create_directory(disk);
  ASSERT_EQ(::chown(disk.c_str(), 0, 100), 0);
  ASSERT_EQ(::chmod(disk.c_str(), 02775), 0);
  data.env().set("BROLT_DATA_DIR", dir.string());
  for (const fs::path& walk : {dir, dir / "updates", dir / "." / "updates/"}) {
    SCOPED_TRACE(walk.string());
    EXPECT_EQ(as_member([&] {
                int err = 0;
                return !open_safe_folder(walk, /*make_missing=*/true, &err) && err == ENOENT;
              }),
              0);
    EXPECT_FALSE(fs::exists(dir));
  }
  // Root's programs make it.
  ASSERT_TRUE(open_safe_folder(dir, /*make_missing=*/true));
  ASSERT_EQ(::chown(dir.c_str(), 0, 100), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
  EXPECT_EQ(as_member([&] {
              auto made = open_safe_folder(dir / "updates", /*make_missing=*/true);
              return made && made->path() == dir / "updates";
            }),
            0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "updates").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace brolt
