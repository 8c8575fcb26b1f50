#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include "common/sqlite.h"
#include "platform/folder_rights.h"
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

TEST(FolderRights, GroupSetting) {
  test::EnvGuard env;
  env.unset("BROLT_DATA_GROUP");
  EXPECT_EQ(data_group(), 100u);  // "users"
  env.set("BROLT_DATA_GROUP", "no-such-group-here");
  EXPECT_EQ(data_group(), std::nullopt);
}

}  // namespace
}  // namespace brolt
