// A file of the shared folder with other names as well (an administrator's
// `cp -al`, a member's `ln`): given a file of its own only when the group
// could read it anyway, and then with the old file's rights, so a member's
// link to a file they could not read never becomes readable.
#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

#include "common/files.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

constexpr uid_t kMember = 65534;
constexpr gid_t kGroup = 100;

std::string access_acl(const fs::path& p) {
  char buf[512];
  const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(OwnName, OnlyWhatTheGroupCouldReadIsCopiedAndTheCopyKeepsItsRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another account's files";
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* acl;  // an access ACL, or none
    bool copied;
  };
  const std::vector<Case> cases = {
      {"a member's own private file", kMember, kGroup, 0600, nullptr, false},
      {"root's private file", 0, 0, 0600, nullptr, false},
      {"root's file for its own group alone", 0, 0, 0640, nullptr, false},
      {"an ACL whose mask keeps the group out", 0, 0, 0600, "u::rw-,g::---,g:100:r--,m::---,o::---", false},
      {"the group's to read", 0, kGroup, 0640, nullptr, true},
      {"everyone's to read, another owner's", kMember, kMember, 0644, nullptr, true},
      {"the group's to read through an ACL entry", 0, 0, 0640, "u::rw-,g::---,g:100:r--,m::r--,o::---", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // The shared folder: the group's, as the grant leaves it.
    ASSERT_EQ(::chown(dir.path().c_str(), 0, kGroup), 0);
    const fs::path kept = dir / "elsewhere", name = dir / "config.json";
    test::write_text(kept, R"({"quota_bytes":1})");
    ASSERT_EQ(::chown(kept.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(kept.c_str(), c.mode), 0);
    if (c.acl) {
      acl_t acl = acl_from_text(c.acl);
      ASSERT_NE(acl, nullptr);
      ASSERT_EQ(acl_set_file(kept.c_str(), ACL_TYPE_ACCESS, acl), 0);
      acl_free(acl);
    }
    fs::create_hard_link(kept, name);
    const FileStamp old = file_stamp(kept);

    const OwnNameOutcome own = give_own_name(name);
    EXPECT_EQ(own.kind, c.copied ? OwnNameOutcome::Kind::Given : OwnNameOutcome::Kind::Refused) << own.why;
    // The other name keeps the old file, untouched.
    EXPECT_EQ(file_stamp(kept), old);
    EXPECT_EQ(test::read_text(kept), R"({"quota_bytes":1})");
    if (!c.copied) {
      EXPECT_NE(own.why.find("has 2 links, and the group may not read it"), std::string::npos) << own.why;
      EXPECT_TRUE(fs::equivalent(name, kept));
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
      continue;
    }
    EXPECT_FALSE(fs::equivalent(name, kept));
    EXPECT_EQ(fs::hard_link_count(name), 1u);
    EXPECT_EQ(test::read_text(name), R"({"quota_bytes":1})");
    struct stat was {
    }, now{};
    ASSERT_EQ(::stat(kept.c_str(), &was), 0);
    ASSERT_EQ(::stat(name.c_str(), &now), 0);
    EXPECT_EQ(now.st_uid, was.st_uid);
    EXPECT_EQ(now.st_gid, was.st_gid);
    EXPECT_EQ(now.st_mode, was.st_mode);
    EXPECT_EQ(access_acl(name), access_acl(kept));
    EXPECT_EQ(own_name_line(name, own),
              "config.json has other names (" + name.string() +
                  " has 2 links); its content was copied into a file of its own, and the other names keep the old "
                  "one.");
  }
}

// A writer that replaced the file meanwhile keeps its file: the copy of the
// old one never goes over it.
TEST(OwnName, AFileReplacedMeanwhileIsLeftToItsWriter) {
  test::TempDir dir;
  const fs::path name = dir / "registry.json";
  test::write_text(dir / "backup", "old");
  fs::create_hard_link(dir / "backup", name);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_file_atomic(name, "new"));
  auto written = write_atomically(name, "old", AtomicWrite{.take_place_of = fd});
  ::close(fd);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EAGAIN);
  EXPECT_EQ(test::read_text(name), "new");
  EXPECT_EQ(test::read_text(dir / "backup"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace brolt
