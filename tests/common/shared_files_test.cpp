// Files and JSON another account controls: the safe open and read, and the
// nesting limit of every JSON reader.
#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>

#include "common/files.h"
#include "common/json_util.h"
#include "common/strict_json.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// The innermost container is empty, so nested(3) is "[[[]]]": depth levels in 2 * depth
// characters. With braces the text stops being JSON past depth 1, since an object needs a key;
// only the bracket form can test a parser at the limit.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(SharedFile, RefusesWhatAnotherAccountCouldPlant) {
  test::TempDir dir;
  const fs::path target = dir / "secret";
  test::write_text(target, "root only");
  struct Case {
    const char* name;
    // Returns void because ASSERT macros inside a lambda need a void function; a failed one leaves
    // the lambda, not the test.
    std::function<void(const fs::path&)> plant;
    int code;
    const char* says;
  } cases[] = {
      {"link", [&](const fs::path& p) { fs::create_symlink(target, p); }, ELOOP, "is a link, not followed"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, EINVAL,
       "is a FIFO, not a regular file"},
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(target, p); }, EMLINK, "has 2 links, not read"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, EINVAL, "is a folder, not a regular file"},
      {"sparse 512 MiB",
       [](const fs::path& p) {
         // One byte is written and the rest is a hole, so the case costs almost no disk. The
         // message must still give the full 512 * 2^20 = 536870912 bytes.
         test::write_text(p, "{");
         fs::resize_file(p, 512ull << 20);
       },
       EFBIG, "holds 536870912 bytes, more than the 262144 allowed"},
      {"one byte over", [](const fs::path& p) { test::write_text(p, std::string(kSmallFileMaxBytes + 1, ' ')); }, EFBIG,
       "more than the 262144 allowed"},
      {"missing", [](const fs::path&) {}, ENOENT, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one folder, so the case name keeps their entries apart. The hard link case
    // also leaves the target itself with two links from then on.
    const fs::path p = dir / (std::string("planted-") + c.name);
    c.plant(p);
    auto got = read_shared_file(p);
    // An ASSERT, because the lines below read got.error(), which exists only after a failure.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    // missing() must hold for ENOENT and for no other refusal, so a caller can tell an absent file
    // from one it was not allowed to take.
    EXPECT_EQ(got.error().missing(), c.code == ENOENT);
    EXPECT_NE(got.error().message.find(p.string()), std::string::npos) << got.error().message;
    EXPECT_NE(got.error().message.find(c.says), std::string::npos) << got.error().message;
  }
}

TEST(SharedFile, ReadsAPlainFileUpToTheCapAndChecksTheOwner) {
  test::TempDir dir;
  const fs::path p = dir / "config.json";
  // The cap is inclusive: exactly 262144 bytes come back whole, while the "one byte over" case
  // above is refused.
  const std::string full(kSmallFileMaxBytes, 'x');
  test::write_text(p, full);
  auto got = read_shared_file(p);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, full);
  EXPECT_TRUE(read_shared_file(p, kSmallFileMaxBytes, ::geteuid()));

  // Same file and same cap as the call before; only the expected uid differs, so EPERM can come
  // from nothing but the owner check.
  auto foreign = read_shared_file(p, kSmallFileMaxBytes, ::geteuid() + 1);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, EPERM);
  EXPECT_NE(foreign.error().message.find("belongs to uid"), std::string::npos);

  // A write through the safe open creates the file and comes back blocking.
  auto fd = open_shared_file(dir / "service.log", O_WRONLY | O_APPEND | O_CREAT, 0664);
  ASSERT_TRUE(fd);
  // F_GETFL returns the access mode and all status flags together, so the mask picks out the one
  // that matters. With O_NONBLOCK left on, later calls on the descriptor could fail with EAGAIN
  // instead of waiting.
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(*fd);
}

// Whether root takes a file of the shared folder as readable by the data
// group is what the kernel lets a member read: an entry naming the group
// decides within the mask, everyone's rights only without one.
TEST(SharedFile, ReadAsSharedIsWhatAMemberMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  // The ACL texts below spell this group as "g:100", so a change here has to be made there too.
  constexpr gid_t kGroup = 100;
  test::TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);  // the member may look in
  // The kernel stops at the first class that matches. With 0604 and the group's own gid, a member
  // is judged by the empty group bits and never reaches the others' read. With 0644 and gid 0 the
  // member matches no group and does reach it. A group entry counts only within the mask:
  // g:100:r-- under m::--- leaves nothing, and o::r-- does not make up for it.
  struct Case {
    const char* name;
    // Used only when acl is null; the ACL rows leave it 0 because their text sets the permission
    // bits.
    mode_t mode;
    gid_t gid;
    const char* acl;  // an access ACL, or none
    // The answer expected both from entry_read_as_shared and from a real read by a member.
    bool shared;
  } cases[] = {
      {"the group's, group read", 0640, kGroup, nullptr, true},
      {"the group's, others read but not the group", 0604, kGroup, nullptr, false},
      {"root's group, others read", 0644, 0, nullptr, true},
      {"root's group, no others", 0640, 0, nullptr, false},
      {"a named entry for the group", 0, 0, "u::rw-,g::---,g:100:r--,m::r--,o::---", true},
      {"the group named without read, others read", 0, 0, "u::rw-,g::---,g:100:---,m::r--,o::r--", false},
      {"the group's named read masked", 0, 0, "u::rw-,g::---,g:100:r--,m::---,o::---", false},
      {"the owning group's read masked, others read", 0, kGroup, "u::rw-,g::r--,m::---,o::r--", false},
      {"another group named, others read", 0, 0, "u::rw-,g::---,g:4242:r--,m::r--,o::r--", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "file";
    // The name is used again for each case, so the old file goes first and no case inherits the
    // ACL or group of the one before.
    fs::remove(file);
    test::write_text(file, "kept");
    // The owner stays root in every row, so the member, uid 65534, is never judged by the owner's
    // rights.
    ASSERT_EQ(::chown(file.c_str(), 0, c.gid), 0);
    // Either the ACL or the mode is applied, not both: chmod on a file with a mask entry would
    // rewrite that mask and change the case.
    if (c.acl) {
      acl_t acl = acl_from_text(c.acl);
      ASSERT_NE(acl, nullptr);
      ASSERT_EQ(acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl), 0);
      acl_free(acl);
    } else {
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    }
    const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // Compared as an optional, so an empty answer matches neither true nor false and fails the
    // case.
    EXPECT_EQ(entry_read_as_shared(folder, "file"), std::optional<bool>(c.shared));
    ::close(folder);
    // A member's own look agrees.
    const int member = ::system(
        fmt::format("setpriv --reuid=65534 --regid={} --clear-groups cat {} >/dev/null 2>&1", kGroup, file.string())
            .c_str());
    // ::system returns the wait status, which is 0 only if cat could read the file. The rows
    // expecting true therefore need setpriv on the path.
    EXPECT_EQ(member == 0, c.shared);
  }
}

// The one open of a shared folder's files, SQLite's included: a file is
// judged before anything opens it, and the descriptor that reads is that
// very file. Watched by the kernel, what is refused is never opened (a FIFO
// sees no reader, a root-only file no read).
TEST(SharedFile, TheJudgedOpenOpensOnlyTheFileItJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  test::TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 0, 100), 0);
  // chmod comes last, so the umask in force at creation has no say in the final mode. The checks
  // are EXPECTs because a lambda that returns a path cannot use ASSERT.
  const auto plain = [&](const std::string& name, mode_t mode, gid_t gid) {
    const fs::path file = dir / name;
    test::write_text(file, "kept");
    EXPECT_EQ(::chown(file.c_str(), 0, gid), 0);
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
    return file;
  };
  // lstat, so a link at the name would be identified as itself and not as its target.
  const auto id_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return file_id(st);
  };
  struct Case {
    const char* name;
    // The entry opened (named "entry") and the file the kernel watches.
    std::function<fs::path()> plant;
    JudgedOpen how;
    int code;  // 0: opened
    // A function rather than a value, because the id exists only once plant has made the files.
    // Left empty, the case asks for no particular file.
    std::function<std::optional<FileId>()> same_as = nullptr;
  };
  const std::vector<Case> cases = {
      {"a root-only file, read",
       [&] { return plain("entry", 0600, 0); },
       {.flags = O_RDONLY, .names = OtherNames::SharedDb},
       EACCES},
      {"a root-only file, read and written as SQLite opens it",
       [&] { return plain("entry", 0640, 0); },
       {.flags = O_RDWR, .names = OtherNames::SharedDb},
       EACCES},
      {"the group's file with another name",
       [&] {
         // Two names and still opened: under OtherNames::SharedDb a second link is no reason to
         // refuse, while read_shared_file answers EMLINK for one.
         const fs::path file = plain("entry", 0664, 100);
         fs::create_hard_link(file, dir / "other-name");
         return file;
       },
       {.flags = O_RDWR, .names = OtherNames::SharedDb},
       0},
      {"another file in the place of the one judged",
       [&] {
         plain("entry", 0664, 100);
         const fs::path other = plain("other", 0664, 100);
         // The swap is atomic and exchanges names, not files. Afterwards "other" names the file
         // first made as "entry", and same_as takes its id from there. The open then finds a
         // different file at "entry" and must answer ESTALE.
         EXPECT_EQ(::renameat2(AT_FDCWD, (dir / "entry").c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
         return dir / "entry";
       },
       {.flags = O_RDONLY, .names = OtherNames::SharedDb},
       ESTALE,
       [&] { return std::optional(id_of(dir / "other")); }},
      {"a FIFO",
       [&] {
         EXPECT_EQ(::mkfifo((dir / "entry").c_str(), 0666), 0);
         return dir / "entry";
       },
       {.flags = O_RDONLY, .names = OtherNames::SharedDb},
       EINVAL},
  };
  const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    const fs::path watched = c.plant();
    JudgedOpen how = c.how;
    if (c.same_as) how.same_as = c.same_as();
    // Set up after plant, so the writes that made the file raise no events here. IN_NONBLOCK makes
    // the read below return -1 when nothing happened, instead of waiting for good.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, watched.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY), 0);
    auto file = open_judged(folder, dir / "entry", how);
    alignas(inotify_event) char events[1024];
    const ssize_t seen = ::read(watch, events, sizeof events);
    ::close(watch);
    if (c.code != 0) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().code, c.code) << file.error().message;
      EXPECT_LT(seen, 0) << "the refused file was opened";
      continue;
    }
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_FALSE(file->made);
    EXPECT_EQ(file_id(file->st), id_of(watched));
    // Also proves that the watch works: without an event here, the silence expected of the refused
    // cases would mean nothing.
    EXPECT_GT(seen, 0);
    ::close(file->fd);
  }
  // Nothing at the name: made, and this program's.
  auto made = open_judged(folder, dir / "new",
                          JudgedOpen{.flags = O_RDWR | O_CREAT, .mode = 0600, .names = OtherNames::SharedDb});
  // Mode 0600 is accepted for a file this call makes, although the first case is refused with
  // EACCES for a root-only file that was already there.
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->made);
  EXPECT_EQ(file_id(made->st), id_of(dir / "new"));
  ::close(made->fd);
  ::close(folder);
}

TEST(JsonDepth, LimitHoldsForEveryReader) {
  // The string row holds 2000 brackets at depth 1. Its escaped quote must not end the string, or
  // the 1000 braces after it would count as levels. In the last row the depth stays small, but a
  // close with nothing open is refused as well.
  struct Case {
    const char* name;
    std::string text;
    bool within;
    bool parses;
  } cases[] = {
      {"at the limit", nested(kJsonMaxDepth), true, true},
      {"one past", nested(kJsonMaxDepth + 1), false, false},
      {"objects past", "{\"a\":" + nested(200) + "}", false, false},
      {"100000 deep", nested(100000, '{', '}'), false, false},
      {"brackets inside strings", "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true, true},
      {"closes nothing", "]" + nested(3), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_depth_within(c.text), c.within);
    EXPECT_EQ(parse_json(c.text).has_value(), c.parses);
    EXPECT_EQ(parse_ordered_json(c.text).has_value(), c.parses);
    EXPECT_EQ(parse_json_unique_keys(c.text).has_value(), c.parses);
  }
  // The object takes one level itself, so kJsonMaxDepth - 1 arrays inside it land exactly on the
  // limit.
  auto doc = parse_json("{\"k\":" + nested(kJsonMaxDepth - 1) + "}");
  ASSERT_TRUE(doc);
  // {"k":} is 6 characters and the arrays are 2 * (kJsonMaxDepth - 1), which gives 2 *
  // kJsonMaxDepth + 4.
  EXPECT_EQ(nlohmann::json(*doc).dump().size(), 2 * kJsonMaxDepth + 4);  // copy and dump stay shallow
  EXPECT_FALSE(parse_json("[1,"));
}

TEST(JsonDepth, StrictReaderSkipsUnknownNestingOnlyUpToTheLimit) {
  static constexpr FieldSpec kFields[] = {{"n", FieldKind::U32}};
  const RecordSpec def{"R", kFields};
  auto shallow = read_record_text("{\"x\":" + nested(kJsonMaxDepth - 1) + ",\"n\":7}", def);
  ASSERT_TRUE(shallow) << shallow.error();
  // Fields come back in the order of the spec, so index 0 is "n"; a U32 is held as std::uint64_t.
  EXPECT_EQ(std::get<std::uint64_t>((*shallow)[0]), 7u);

  const std::string deep = "{\"x\":" + nested(100000) + ",\"n\":7}";
  auto refused = read_record_text(deep, def);
  ASSERT_FALSE(refused);
  // The text before the arrays fills columns 1 to 5 and the object is level 1. The k-th bracket
  // sits at column 5 + k and opens level k + 1, so the first level past the limit opens at k =
  // kJsonMaxDepth.
  EXPECT_EQ(refused.error(), fmt::format("recursion limit exceeded at line 1 column {}", 5 + kJsonMaxDepth));
}

}  // namespace
}  // namespace brolt
