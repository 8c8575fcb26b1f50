/*
 * Checks how an idle monitor turns recorded traffic into an idle or busy verdict, and how its
 * baseline of throughput samples is kept in the usage database. Tests push samples for the
 * baseline and record bytes for the current rate, then read both through idle_status, which calls
 * the line idle when the rate is below half the baseline's 25th percentile. Time comes from a
 * FakeClock moved by hand, so rates and window edges are exact. The later tests use a SQLite
 * store, where load_throughput_baseline replaces the samples a monitor holds with the persisted
 * ones.
 */
#include <gtest/gtest.h>

#include "common/service_log.h"
#include "service/idle_monitor.h"
#include "service/usage_db.h"
#include "tests/support/damaged_db.h"
#include "tests/support/test_env.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// The monitor keeps reading the caller's clock, so a clock.advance after this returns still
// changes its uptime and its one-minute window. No time passes between the samples pushed here.
IdleMonitor monitor_with(FakeClock& clock, std::vector<double> samples) {
  IdleMonitor m = new_idle_monitor(clock, "brolt-service");
  for (double s : samples) push_throughput_sample(m, s);
  return m;
}

// The percentile sits at position 0.25 * (n - 1) of the sorted samples. For 40, 10, 30, 20 that is
// 0.75, between 10 and 20, which gives 17.5; for five samples it falls exactly on the second one.
// No samples give no value rather than 0.
TEST(IdleMonitorTest, P25InterpolatesBetweenSortedNeighbours) {
  FakeClock clock;
  struct Case {
    std::vector<double> samples;
    std::optional<double> p25;
  } cases[] = {
      {{}, std::nullopt},       {{7.0}, 7.0},           {{20, 0, 10, 0}, 0.0},
      {{40, 10, 30, 20}, 17.5}, {{1, 2, 3, 4, 5}, 2.0}, {{0, 100}, 25.0},
  };
  for (const auto& c : cases) {
    IdleMonitor m = monitor_with(clock, c.samples);
    auto p = throughput_p25(m);
    ASSERT_EQ(p.has_value(), c.p25.has_value());
    if (p) { EXPECT_DOUBLE_EQ(*p, *c.p25) << testing::PrintToString(c.samples); }
  }
}

// A P25 of 80 puts the threshold at 40 KB/s. Over 60 seconds, 40.0 * 1024 * 60 = 2457600 bytes
// make exactly 40 KB/s, which is busy, while 39.99 is idle. One sample short of 1440 the verdict
// is ColdStart, even at a rate of 0.
TEST(IdleMonitorTest, VerdictAgainstHalfTheP25IsStrict) {
  struct Case {
    size_t samples;
    double value;
    uint64_t bytes_in_last_minute;
    IdleState expected;
  } cases[] = {
      {1439, 80.0, 0, IdleState::ColdStart},
      {1440, 80.0, static_cast<uint64_t>(39.99 * 1024 * 60), IdleState::Idle},
      {1440, 80.0, static_cast<uint64_t>(40.0 * 1024 * 60), IdleState::Busy},
      {1440, 0.0, 0, IdleState::Busy},  // a baseline of zeros is never idle
  };
  for (const auto& c : cases) {
    FakeClock clock;
    IdleMonitor m = monitor_with(clock, std::vector<double>(c.samples, c.value));
    // Past the first minute the divisor is a full 60 seconds; without this step the bytes would be
    // divided by a shorter uptime and the rates in the table would not hold.
    clock.advance(120s);
    record_idle_bytes(m, c.bytes_in_last_minute, "firefox");
    IdleStatus s = idle_status(m);
    EXPECT_EQ(s.state, c.expected) << c.samples << " x " << c.value << ", bytes " << c.bytes_in_last_minute;
    if (c.expected == IdleState::ColdStart) {
      EXPECT_EQ(s.samples, c.samples);
      EXPECT_EQ(s.required, 1440u);
    } else {
      EXPECT_DOUBLE_EQ(s.p25_kbps, c.value);
      EXPECT_DOUBLE_EQ(s.threshold_kbps, c.value / 2);
    }
  }
}

TEST(IdleMonitorTest, QuarterOfZerosKeepsTheLineBusy) {
  FakeClock clock;
  std::vector<double> samples(1440, 500.0);
  // The P25 of 1440 samples lies at position 359.75, between sorted entries 359 and 360. The 361
  // zeros fill entries 0 to 360, so both neighbours are 0; with one zero fewer the result would be
  // 0.75 * 500 = 375.
  std::fill(samples.begin(), samples.begin() + 361, 0.0);
  IdleMonitor m = monitor_with(clock, samples);
  EXPECT_EQ(*throughput_p25(m), 0.0);
  EXPECT_EQ(idle_status(m).state, IdleState::Busy);
}

TEST(IdleMonitorTest, CurrentRateDividesByUptimeUpToOneMinute) {
  FakeClock clock;
  IdleMonitor m = new_idle_monitor(clock, "brolt-service");
  clock.advance(10s);
  // The monitor is 10 seconds old, so 500 KB are divided by 10, not by 60.
  record_idle_bytes(m, 500 * 1024, "app");
  EXPECT_DOUBLE_EQ(idle_status(m).current_kbps, 50.0);

  IdleMonitor fresh = new_idle_monitor(clock, "brolt-service");
  clock.advance(300ms);
  // Without the floor of one second, 2 KB over 0.3 s would show as 6.67 KB/s.
  record_idle_bytes(fresh, 2048, "app");
  EXPECT_DOUBLE_EQ(idle_status(fresh).current_kbps, 2.0);  // divisor raised to 1 s

  // Two minutes in: the old entry has left the minute, the divisor is 60.
  clock.advance(110s);
  record_idle_bytes(m, 60 * 1024, "app");
  IdleStatus s = idle_status(m);
  EXPECT_DOUBLE_EQ(s.current_kbps, 1.0);
  // The old entry is gone from the window itself, not merely left out of the sum.
  EXPECT_EQ(m.window.size(), 1u);
}

TEST(IdleMonitorTest, EventsWithin250msMergeIntoTheLastEntry) {
  FakeClock clock;
  IdleMonitor m = new_idle_monitor(clock, "brolt-service");
  const MonoTime first = clock.mono();
  for (int i = 0; i < 3; ++i) {
    record_idle_bytes(m, 100, "app");
    clock.advance(100ms);
  }
  record_idle_bytes(m, 100, "app");  // 300 ms after the entry's instant: a new entry
  ASSERT_EQ(m.window.size(), 2u);
  // A merged entry keeps the instant of its first event. If merging moved it forward, steady
  // traffic would never open a new entry.
  EXPECT_EQ(m.window[0].at, first);
  EXPECT_EQ(m.window[0].bytes, 300u);
  EXPECT_EQ(m.window[1].bytes, 100u);

  // Merging keys on the last entry's own instant, so steady 100 ms traffic
  // opens a new entry every 300 ms.
  IdleMonitor n = new_idle_monitor(clock, "brolt-service");
  record_idle_bytes(n, 1, "app");
  clock.advance(249ms);
  record_idle_bytes(n, 1, "app");
  // At 249 ms the event still merged; at 250 ms it opens a new entry, so the limit is exclusive.
  clock.advance(1ms);
  record_idle_bytes(n, 1, "app");
  ASSERT_EQ(n.window.size(), 2u);
  EXPECT_EQ(n.window[0].bytes, 2u);
}

// Names are compared without regard to case and from their start: the updater's longer name is
// left out, while my-brolt-service, with the same text further in, counts. Zero bytes add no entry
// even under a name that counts.
TEST(IdleMonitorTest, OwnAndProbeTrafficIsLeftOut) {
  FakeClock clock;
  struct Case {
    const char* name;
    uint64_t bytes;
    bool counted;
  } cases[] = {
      {"brolt-service.exe", 10, false},
      {"Brolt-Service.exe", 10, false},
      {"brolt-service-updater.exe", 10, false},
      {"SpeedTest-Spike.exe", 10, false},
      {"BROLT-SERVICE", 10, false},
      {"Network", 10, true},
      {"firefox", 10, true},
      {"my-brolt-service", 10, true},
      {"firefox", 0, false},
  };
  for (const auto& c : cases) {
    IdleMonitor m = new_idle_monitor(clock, "Brolt-Service.exe");
    record_idle_bytes(m, c.bytes, c.name);
    EXPECT_EQ(m.window.size(), c.counted ? 1u : 0u) << c.name;
  }
  // The name given at creation is left out too, so the exclusion does not rest on fixed names
  // alone.
  IdleMonitor own = new_idle_monitor(clock, "mydaemon");
  record_idle_bytes(own, 5, "MyDaemon");
  EXPECT_TRUE(own.window.empty());
}

TEST(IdleMonitorTest, FullRingDropsTheOldestSample) {
  FakeClock clock;
  IdleMonitor m = new_idle_monitor(clock, "x");
  // 1442 pushes into room for 1440 drop the samples 0 and 1, which leaves 2 as the oldest.
  for (int i = 0; i < 1442; ++i) push_throughput_sample(m, i);
  ASSERT_EQ(m.samples.size(), 1440u);
  EXPECT_EQ(m.samples.front(), 2.0);
  EXPECT_EQ(m.samples.back(), 1441.0);
}

TEST(IdleMonitorTest, InterfaceBytesFeedTheWindowAndTheNextSample) {
  FakeClock clock;
  IdleMonitor m = new_idle_monitor(clock, "x");
  // The bytes go to two places: the window, where events a second apart stay separate entries, and
  // a running total. Taking the total resets it, so no byte lands in two samples.
  record_interface_bytes(m, 1000);
  clock.advance(1s);
  record_interface_bytes(m, 24);
  EXPECT_EQ(m.window.size(), 2u);
  EXPECT_EQ(take_interface_bytes(m), 1024u);
  EXPECT_EQ(take_interface_bytes(m), 0u);
}

TEST(IdleMonitorTest, StatusLinesHaveTwoDecimals) {
  // The double nearest to 1.005 lies slightly below it, so two decimals give 1.00 and not 1.01.
  IdleStatus cold{.current_kbps = 1.005, .state = IdleState::ColdStart, .samples = 12, .required = 1440};
  EXPECT_EQ(idle_status_log_line(cold),
            "[IDLE MONITOR] Network status: busy (cold-start) | Current: 1.00 KB/s (collected 12/1440 60s samples - "
            "fail-safe)");
  IdleStatus busy{.current_kbps = 50, .state = IdleState::Busy, .p25_kbps = 80, .threshold_kbps = 40};
  EXPECT_EQ(idle_status_log_line(busy),
            "[IDLE MONITOR] Network status: busy | Current: 50.00 KB/s (P25: 80.00 KB/s, threshold: 40.00 KB/s)");
  // 1.625 is exact in binary, a true tie, and rounds to the even digit: 1.62.
  IdleStatus idle{.current_kbps = 0.5, .state = IdleState::Idle, .p25_kbps = 3.25, .threshold_kbps = 1.625};
  EXPECT_EQ(idle_status_log_line(idle),
            "[IDLE MONITOR] Network status: IDLE | Current: 0.50 KB/s (P25: 3.25 KB/s, threshold: 1.62 KB/s)");
}

class ThroughputStoreTest : public test::UsageDbTest {
 protected:
  void SetUp() override {
    UsageDbTest::SetUp();
    db = make_db();
  }
  void TearDown() override { set_service_log_echo(true); }
  Db db;
  FakeClock clock;
};

TEST_F(ThroughputStoreTest, BaselineReloadsNewest1440OldestFirst) {
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(persist_throughput_sample(db, i, 1'000'000 + i));
  // A value that is not a number is skipped.
  ASSERT_TRUE(db.exec("INSERT INTO throughput_samples (throughput_kbps, recorded_at) VALUES ('junk', 1001499)"));
  IdleMonitor m = new_idle_monitor(clock, "x");
  push_throughput_sample(m, 999999);  // replaced, not kept
  auto n = load_throughput_baseline(m, db);
  ASSERT_TRUE(n) << n.error();
  // The junk row shares the newest timestamp and takes one of the 1440 places, so 1439 numbers
  // remain, 61 to 1499.
  EXPECT_EQ(*n, 1439u);
  EXPECT_EQ(m.samples.front(), 61.0);
  EXPECT_EQ(m.samples.back(), 1499.0);
  EXPECT_TRUE(std::is_sorted(m.samples.begin(), m.samples.end()));
}

// A damaged page ends no load with the samples read before it, a baseline
// of part of the day: the load fails and the monitor holds none, as at a
// cold start.
TEST_F(ThroughputStoreTest, ADamagedPageFailsTheLoadAndLeavesNoBaseline) {
  ASSERT_TRUE(
      db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1499) "
              "INSERT INTO throughput_samples (throughput_kbps, recorded_at) SELECT i, 1000000 + i FROM n"));
  // Let go of the fixture's connection before the file is altered beneath it; the load then goes
  // through a newly opened handle.
  db = Db();
  ASSERT_GT(test::damage_table_page(usage_db_fixed_path(), "throughput_samples", 0.5, test::PageDamage::Zeroed).size(),
            10u);
  auto damaged = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(damaged) << damaged.error();
  IdleMonitor m = new_idle_monitor(clock, "x");
  // A sample held beforehand shows that a failed load empties the monitor instead of leaving old
  // data in place.
  push_throughput_sample(m, 5.0);
  auto n = load_throughput_baseline(m, *damaged);
  ASSERT_FALSE(n) << *n << " samples loaded";
  EXPECT_EQ(n.error(), "database disk image is malformed");
  EXPECT_TRUE(m.samples.empty());
  EXPECT_TRUE(damaged->damaged());
}

// Age is measured from the time passed in, not from the wall clock. Two days are 172800 seconds,
// so storing at now removes the row one second older than that and keeps the one exactly on the
// limit.
TEST_F(ThroughputStoreTest, PersistDropsSamplesOlderThanTwoDays) {
  const int64_t now = 2'000'000;
  ASSERT_TRUE(persist_throughput_sample(db, 1.0, now - 172'801));
  ASSERT_TRUE(persist_throughput_sample(db, 2.0, now - 172'800));
  ASSERT_TRUE(persist_throughput_sample(db, 3.0, now));
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM throughput_samples"), 2);
  EXPECT_EQ(*db.query_int64("SELECT min(recorded_at) FROM throughput_samples"), now - 172'800);
}

TEST_F(ThroughputStoreTest, LoadCreatesTheTableAndFailsOnAReadOnlyStore) {
  ASSERT_TRUE(db.exec("DROP TABLE throughput_samples"));
  IdleMonitor m = new_idle_monitor(clock, "x");
  auto n = load_throughput_baseline(m, db);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(db.has_column("throughput_samples", "throughput_kbps"));

  ASSERT_TRUE(db.exec("DROP TABLE throughput_samples"));
  // With the table dropped again the load would have to create it, which a read-only connection
  // cannot do, so it reports an error rather than an empty baseline.
  auto ro = Db::open_readonly(usage_db_fixed_path());
  ASSERT_TRUE(ro);
  EXPECT_FALSE(load_throughput_baseline(m, *ro));
}

}  // namespace
}  // namespace brolt
