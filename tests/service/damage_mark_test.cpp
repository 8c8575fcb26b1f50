// Damage a reader outside the service's loop meets (the desktop, a one-shot
// verb) reaches the loop through the mark the reader leaves beside usage.db:
// the loop's next pass starts its round over the whole file, which sets the
// file aside as at a start. A mark is looked at, never opened or followed,
// and costs one round per kMarkedRoundGap at most.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/local_zone.h"
#include "common/service_log.h"
#include "common/shared_db.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/usage/usage_rollup.h"
#include "platform/network_usage.h"
#include "platform/testing/memory_registry.h"
#include "service/service_steps.h"
#include "service/usage_db.h"
#include "tests/support/big_usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// Sun 2025-06-15 15:06:40 UTC; the billing cycle renews on the 1st.
constexpr int64_t kNow = 1'750'000'000;
constexpr int64_t kDay = 86400;
// Rows of the last 40 days: the current cycle and the previous one, which
// the retention keeps. Fewer than one step of the loop's sums reads, so they
// are built before its first pass.
constexpr int64_t kRows = 40'000;
constexpr int64_t kSpan = 40 * kDay;

constexpr const char* kSetAside = "moved aside as usage.db.corrupt-";
constexpr const char* kMarkedRound = "A reader met damage in usage.db: the service checks the whole file now.";
constexpr const char* kNothingFound = "usage.db was read whole after a reader's mark: no damage found.";

std::string service_log() {
  return fs::exists(service_log_path()) ? test::read_text(service_log_path()) : std::string();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

fs::path mark_path() { return fs::path(usage_db_fixed_path().string() + kDamageMarkSuffix); }

bool mark_there() {
  std::error_code ec;
  return fs::exists(fs::symlink_status(mark_path(), ec));
}

void write_config() {
  test::write_text(data_dir() / "config.json",
                   R"({"quota_bytes":107374182400,"reset_day":1,"quota_setup_completed":true})");
}

// The service's own file of `rows` rows over kSpan, oldest first, ids 1 up.
void make_usage_db(const fs::path& path, int64_t rows = kRows) {
  auto db = open_usage_db(path);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("BEGIN"));
  auto insert = db->prepare(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(insert);
  for (int64_t i = 0; i < rows; ++i) {
    insert->reset();
    insert->bind_all("program_" + std::to_string(i % 25) + ".exe", int64_t{1000} + i % 977, int64_t{50'000} + i % 9973,
                     kNow - kSpan + i * kSpan / (rows - 1));
    ASSERT_TRUE(insert->run());
  }
  ASSERT_TRUE(db->exec("COMMIT"));
}

// Events on a watched entry that mean it was opened or read through.
int opened_events(int watch) {
  alignas(inotify_event) char buf[4096];
  int opened = 0;
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->mask & (IN_OPEN | IN_ACCESS | IN_MODIFY)) opened++;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  return opened;
}

// The desktop's figures at kNow, each on connections of their own.
Result<UsageTotals> desktop_totals() {
  auto system = make_system_network_usage();
  return plan_usage_totals(read_config(), *system, kNow, local_zone(), std::nullopt);
}

std::vector<std::pair<std::string, uint64_t>> desktop_days_before_today(const Result<std::vector<DailyUsage>>& got) {
  std::vector<std::pair<std::string, uint64_t>> days;
  if (got)
    for (const auto& d : *got)
      if (d.date < "2025-06-15") days.emplace_back(d.date, d.bytes_used);
  return days;
}

// Damages the leaf at `fraction` of usage_events' leaves of the file the
// service runs on, as a disk would: the leaves are found by a connection that
// only reads (no checkpoint of it tells the service's connection the file
// changed), closed before a byte is written. The ids it leaves no read of.
std::vector<int64_t> damage_leaf_under_the_service(const fs::path& path, double fraction, test::PageDamage how) {
  std::vector<int64_t> leaves;
  {
    auto db = Db::open(path, SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db) << db.error();
    if (!db) return {};
    auto st = db->prepare("SELECT pageno FROM dbstat WHERE name = 'usage_events' AND pagetype = 'leaf' ORDER BY path");
    EXPECT_TRUE(st) << st.error();
    if (!st) return {};
    while (st->step().value_or(false)) leaves.push_back(st->col_int64(0));
  }
  EXPECT_GE(leaves.size(), 5u);
  if (leaves.size() < 5) return {};
  constexpr int64_t kPageSize = 4096;
  const size_t at = static_cast<size_t>(fraction * static_cast<double>(leaves.size() - 1));
  std::string file = test::read_file_bytes(path);
  std::vector<int64_t> lost;
  if (how == test::PageDamage::TornWrite) {
    for (const auto& [id, end] : test::detail::cells_of(file, kPageSize, leaves[at]).rows)
      if (end > 512) lost.push_back(id);
  } else {
    test::detail::rows_under(file, kPageSize, leaves[at], lost);
  }
  test::detail::damage_page_bytes(file, kPageSize, leaves[at], leaves[(at + leaves.size() / 2) % leaves.size()], how);
  test::detail::write_page(path, file, kPageSize, leaves[at]);
  return lost;
}

struct Case {
  const char* name;
  double leaf;  // of usage_events' leaves in id order
  test::PageDamage how;
};

// The service as a real process at the file's time, its usage sums built:
// a leaf of rows it does not write again goes bad under it. The desktop's
// figures fail with the reason and leave the mark; the loop's next pass
// starts its round, which sets the file aside, and the desktop's figures
// read right again (every row but the leaf's: old days come out exact).
TEST(DamageMark, DamageTheDesktopMeetsReachesTheRunningServiceWithinARound) {
  const Case cases[] = {
      {"a zeroed leaf of the previous cycle", 0.3, test::PageDamage::Zeroed},
      {"random bytes under the header of a live-cycle leaf", 0.9, test::PageDamage::RandomCells},
      {"a torn write over a leaf of the previous cycle", 0.5, test::PageDamage::TornWrite},
  };
  test::TempDir made;
  const fs::path whole = made / "whole.db";
  make_usage_db(whole);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::DataDirFixture data;
    write_config();
    fs::copy_file(whole, usage_db_fixed_path());

    auto env = test::wall_clock_at(kNow);
    env.insert(env.end(), {{"NOTIFY_SOCKET", ""}, {"INVOCATION_ID", ""}});
    test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, env, data.dir());
    // The first pass's retention is done once this is logged, and the sums
    // were built between the start and that pass.
    ASSERT_TRUE(test::eventually([] { return service_log().find("[RETENTION] Pruned") != std::string::npos; }, 180s))
        << service_log();

    const std::vector<int64_t> lost = damage_leaf_under_the_service(usage_db_fixed_path(), c.leaf, c.how);
    ASSERT_GT(lost.size(), 20u);
    test::UsageTruth truth(whole, lost);

    auto failed = desktop_totals();
    const auto failed_at = std::chrono::steady_clock::now();
    ASSERT_FALSE(failed) << "the desktop read past the damage";
    EXPECT_TRUE(failed.error().starts_with("Failed to query usage totals: ")) << failed.error();
    EXPECT_NE(failed.error().find("malformed"), std::string::npos) << failed.error();

    ASSERT_TRUE(test::eventually([] { return service_log().find(kSetAside) != std::string::npos; }, 300s))
        << service_log();
    std::printf("[ measured ] %s: %.1f s from the desktop's failing read to the set-aside\n", c.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - failed_at).count());
    const std::string log = service_log();
    // The round the mark began found it; the loop's own reads had not.
    const size_t round = log.find(kMarkedRound);
    ASSERT_NE(round, std::string::npos) << log;
    EXPECT_LT(round, log.find(kSetAside)) << log;
    EXPECT_EQ(count_of(log, kMarkedRound), 1u) << log;
    EXPECT_FALSE(mark_there());

    // Carried: the old days are the file's but the leaf's rows.
    const int64_t start = kNow - 45 * kDay;
    std::vector<std::pair<std::string, uint64_t>> expected;
    for (const auto& day : truth.days_since(start))
      if (day.first < "2025-06-15") expected.push_back(day);
    ASSERT_TRUE(
        test::eventually([&] { return desktop_days_before_today(daily_usage_from_db(kNow, 45)) == expected; }, 180s));
    EXPECT_TRUE(desktop_totals());
    EXPECT_TRUE(service_log().find("Carrying the rows of usage.db.corrupt-") != std::string::npos) << service_log();

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(120s), 0) << service_log();
  }
}

// The one-shot decision verb over a file whose cycle rows are damaged: it
// fails, and leaves the mark for the loop.
TEST(DamageMark, TheDecisionVerbLeavesTheMark) {
  test::DataDirFixture data;
  write_config();
  make_usage_db(usage_db_fixed_path());
  test::damage_table_page(usage_db_fixed_path(), "usage_events", 0.95, test::PageDamage::Zeroed);
  auto env = test::wall_clock_at(kNow);
  test::ChildProcess verb({BROLT_SERVICE_BIN, "decision"}, env, data.dir());
  EXPECT_NE(verb.wait(120s), 0) << verb.err();
  EXPECT_NE(verb.err().find("malformed"), std::string::npos) << verb.err() << verb.out();
  struct stat st {};
  ASSERT_EQ(::lstat(mark_path().c_str(), &st), 0) << "no mark";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
}

// The loop's steps in this process on a sound file, a fake clock driving
// the gap: marks of every kind a member can plant go, none followed nor
// opened; a mark costs one round per gap at most however often it comes,
// none while a round is under way; nothing is set aside.
TEST(DamageMark, PlantedMarksCostOneRoundPerGapAndAreNeverOpened) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  write_config();
  make_usage_db(usage_db_fixed_path());
  FakeClock clock(kNow);
  MemoryRegistry registry;
  ServiceSteps steps{ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}}};
  ASSERT_TRUE(steps.start_before_timers());
  // A gap between passes with time enough for all that is left.
  const auto between_passes = [&] {
    for (int i = 0; i < 10'000 && steps.background_step(); ++i) {}
  };
  const auto pass = [&] {
    clock.advance(1s);
    steps.database_names();
    between_passes();
  };
  const auto rounds = [] { return count_of(service_log(), kMarkedRound); };
  between_passes();

  // A file outside, a link to it, a FIFO nobody writes, an empty folder.
  const fs::path outside = data.dir() / "outside";
  test::write_text(outside, "kept");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, outside.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY), 0);
  const std::vector<std::pair<const char*, std::function<void()>>> kinds = {
      {"a file", [] { test::write_text(mark_path(), "anything"); }},
      {"a link to a file outside", [&] { fs::create_symlink(outside, mark_path()); }},
      {"a FIFO", [] { ASSERT_EQ(::mkfifo(mark_path().c_str(), 0666), 0); }},
      {"a folder", [] { fs::create_directory(mark_path()); }},
  };
  for (const auto& [kind, plant] : kinds) {
    SCOPED_TRACE(kind);
    plant();
    ASSERT_GE(::inotify_add_watch(watch, mark_path().c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_DONT_FOLLOW), 0);
    pass();
    EXPECT_FALSE(mark_there());
    EXPECT_EQ(opened_events(watch), 0) << "the mark was opened or followed";
  }
  EXPECT_EQ(test::read_text(outside), "kept");
  // The first began a round, which found nothing; the others came within
  // the gap after it.
  EXPECT_EQ(rounds(), 1u);
  EXPECT_EQ(count_of(service_log(), kNothingFound), 1u);

  // Asked for meanwhile: begun once the gap has passed, with no mark now.
  clock.advance(kMarkedRoundGap);
  pass();
  EXPECT_EQ(rounds(), 2u);
  clock.advance(kMarkedRoundGap);
  pass();
  EXPECT_EQ(rounds(), 2u);

  // A mark met while a round is under way asks for none after it.
  clock.advance(kMarkedRoundGap);
  test::write_text(mark_path(), "");
  steps.database_names();
  ASSERT_EQ(rounds(), 3u);
  test::write_text(mark_path(), "");
  steps.database_names();
  EXPECT_FALSE(mark_there());
  between_passes();
  clock.advance(kMarkedRoundGap);
  pass();
  EXPECT_EQ(rounds(), 3u);

  // A folder with an entry cannot go: told once, a round per gap.
  fs::create_directories(mark_path() / "inside");
  for (int i = 0; i < 3; ++i) {
    clock.advance(kMarkedRoundGap);
    for (int p = 0; p < 5; ++p) pass();
  }
  EXPECT_EQ(rounds(), 6u);
  EXPECT_TRUE(mark_there());
  EXPECT_EQ(count_of(service_log(), "cannot be removed"), 1u) << service_log();
  // Met again after the last of them: one more, then none.
  fs::remove_all(mark_path());
  for (int i = 0; i < 2; ++i) {
    clock.advance(kMarkedRoundGap);
    pass();
  }
  EXPECT_EQ(rounds(), 7u);

  const std::string log = service_log();
  EXPECT_EQ(log.find("moved aside"), std::string::npos) << log;
  EXPECT_TRUE(steps.own_db());
  ::close(watch);
  EXPECT_TRUE(steps.shutdown());
}

// The round reads the file as it is now, not the pages the loop's own
// connection holds from before: on a file its page cache holds whole, a leaf
// the loop has read goes bad on the disk (written by another process, no
// connection's commit between), and the round a mark begins finds it.
TEST(DamageMark, TheRoundReadsTheFileNotTheLoopsCachedPages) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  write_config();
  make_usage_db(usage_db_fixed_path(), 5'000);
  // The leaf's damaged bytes, as a copy of the file would have them.
  const fs::path copy = data.dir() / "copy.db";
  fs::copy_file(usage_db_fixed_path(), copy);
  int64_t page_size = 0;
  const auto leaves = test::leaves_of(copy, "usage_events", page_size);
  ASSERT_GE(leaves.size(), 5u);
  const int64_t page = leaves[leaves.size() - 3].first;
  test::damage_leaf(copy, "usage_events",
                    static_cast<double>(leaves.size() - 3) / static_cast<double>(leaves.size() - 1));
  {
    std::ifstream f(copy, std::ios::binary);
    std::string bytes(static_cast<size_t>(page_size), '\0');
    f.seekg((page - 1) * page_size);
    ASSERT_TRUE(f.read(bytes.data(), page_size));
    test::write_text(data.dir() / "page", bytes);
  }

  FakeClock clock(kNow);
  MemoryRegistry registry;
  ServiceSteps steps{ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}}};
  ASSERT_TRUE(steps.start_before_timers());
  while (steps.background_step()) {}
  // This process holds the file: another one writes the page.
  test::ChildProcess dd(
      {"dd", "if=" + (data.dir() / "page").string(), "of=" + usage_db_fixed_path().string(),
       fmt::format("bs={}", page_size), fmt::format("seek={}", page - 1), "conv=notrunc", "status=none"},
      {}, data.dir());
  ASSERT_EQ(dd.wait(60s), 0) << dd.err();

  test::write_text(mark_path(), "");
  clock.advance(1s);
  steps.database_names();
  for (int i = 0; i < 10'000 && steps.background_step(); ++i) {}
  EXPECT_NE(service_log().find(kSetAside), std::string::npos) << service_log();
  EXPECT_TRUE(steps.shutdown());
}

}  // namespace
}  // namespace brolt
