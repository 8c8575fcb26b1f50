// A member of the data group exchanging the data folder with a link to a
// root-only folder, over and over, while the real service starts: each start
// walks the folder once and takes every later step from that walk, so root
// never reads, writes, renames or makes anything in the root-only folder, and
// the real database loses and sets aside nothing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "common/files.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kRowBytes = 20'500'000;

void seed(const fs::path& dir, int rows, const std::string& settings) {
  test::write_text(dir / "config.json", settings);
  auto db = open_usage_db(dir / "usage.db");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(
      db->exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                           "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
                           "SELECT 'seeded.exe', 500000, 20000000, {} + i FROM n; PRAGMA wal_checkpoint(TRUNCATE);",
                           rows - 1, std::time(nullptr) - 3600)));
}

// Every entry of a folder with what a read, a write or a rename changes.
struct Entry {
  std::string name;
  mode_t mode;
  uid_t uid;
  off_t size;
  int64_t atime, mtime;
  bool operator==(const Entry&) const = default;
};
std::vector<Entry> entries(const fs::path& dir) {
  std::vector<Entry> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out.push_back({e.path().filename().string(), st.st_mode, st.st_uid, st.st_size,
                   int64_t{st.st_atim.tv_sec} * 1'000'000'000 + st.st_atim.tv_nsec,
                   int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The member (nobody, in the users group) exchanging two names of a folder
// until stopped.
class Exchanger {
 public:
  Exchanger(const fs::path& dir, const char* a, const char* b) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(100, 100, 100) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    for (;;) (void)::renameat2(fd, a, fd, b, RENAME_EXCHANGE);
  }
  ~Exchanger() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(SwappedDataFolder, EveryStepOfAStartStaysInTheFolderItWalked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test::DataDirFixture fixture;
  // A parent the group can write, as on a shared family disk: its members
  // can rename the data folder's entry there.
  const fs::path parent = fixture.dir() / "shared";
  const fs::path data = parent / "data";
  fs::create_directories(data);
  ASSERT_EQ(::chown(parent.c_str(), 0, 100), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0775), 0);
  ASSERT_EQ(::chmod(fixture.dir().c_str(), 0755), 0);
  fixture.env().set("BROLT_DATA_DIR", data.string());
  const std::string settings =
      fmt::format(R"({{"quota_bytes":53687091200,"reset_day":{}}})", test::reset_day_away_from_today());
  seed(data, 1000, settings);

  // Root's own folder, with a database and settings of its own, behind a
  // link the member made.
  const fs::path vault = fixture.dir() / "vault";
  fs::create_directories(vault);
  seed(vault, 10, R"({"quota_bytes":1,"reset_day":1})");
  ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
  fs::create_directory_symlink(vault, parent / "swap");
  ASSERT_EQ(::lchown((parent / "swap").c_str(), 65534, 100), 0);
  // Access times older than the changes: any read moves them on.
  for (const auto& e : fs::directory_iterator(vault)) {
    const timespec times[2] = {{978307200, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  const auto vault_before = entries(vault);

  int started = 0, refused = 0;
  {
    Exchanger member(parent, "data", "swap");
    for (int run = 0; run < 30; ++run) {
      SCOPED_TRACE(run);
      test::TempDir out;
      test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, {}, out.path());
      std::optional<int> status;
      const bool decided = test::eventually(
          [&] {
            if (service.out().find("Quota Telemetry: used=") != std::string::npos) return true;
            status = service.wait(0ms);
            return status.has_value();
          },
          60s);
      ASSERT_TRUE(decided) << service.out() << service.err();
      if (status) {
        // Refused: the walk met the member's link.
        EXPECT_EQ(*status, 1) << service.out() << service.err();
        ++refused;
        continue;
      }
      ++started;
      // Every decision reads the user's plan, never the root-only folder's
      // or the defaults.
      EXPECT_NE(service.out().find("quota=50.00 GB"), std::string::npos) << service.out();
      service.signal(SIGTERM);
      EXPECT_EQ(service.wait(60s), 0) << service.out() << service.err();
    }
  }
  // The member stopped: the data folder under its own name again.
  if (fs::is_symlink(data)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, (parent / "swap").c_str(), RENAME_EXCHANGE), 0);
  }
  EXPECT_GT(started, 0);
  EXPECT_GT(refused, 0);

  EXPECT_EQ(entries(vault), vault_before);
  auto db = Db::open(data / "usage.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->query_int64("SELECT SUM(bytes_sent + bytes_received) FROM usage_events WHERE process_name = "
                            "'seeded.exe'")
                .value_or(-1),
            1000 * kRowBytes);
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("usage.db.corrupt-") || name.starts_with("usage.db.new-")) << name;
  }
  EXPECT_EQ(test::read_text(data / "config.json"), settings);
}

}  // namespace
}  // namespace brolt
