// A system clock outside what the date types hold is clamped or refused,
// never wrapped into another century.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <barrier>
#include <thread>

#include <date/date.h>

#include "common/clock.h"

namespace brolt {
namespace {

int64_t unix_of(date::year_month_day d) { return int64_t{date::sys_days{d}.time_since_epoch().count()} * 86400; }

TEST(ClockRange, FarFutureAndPre1970ReadingsAreNeverWrapped) {
  using namespace date;
  struct Case {
    const char* name;
    int64_t raw;
    bool usable;
    int64_t clamped;
  } cases[] = {
      {"2025", unix_of(2025_y / 6 / 15), true, unix_of(2025_y / 6 / 15)},
      {"2300, past the nanosecond range", unix_of(2300_y / 1 / 1), false, kLatestCalendarUnixSecs},
      {"2262, a year short of the end", unix_of(2262_y / 1 / 1), false, kLatestCalendarUnixSecs},
      {"1969", -86400, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    clock.set_unix(c.raw);
    EXPECT_EQ(clock.raw_unix_secs(), c.raw);
    EXPECT_EQ(clock.unix_secs(), c.clamped);
    // WallTime holds the clamped instant, not one in 1715.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count(), c.clamped);
    auto checked = clock.calendar_unix_secs();
    EXPECT_EQ(checked.has_value(), c.usable);
    if (!checked) { EXPECT_TRUE(checked.error().starts_with("the system clock reads ")) << checked.error(); }
  }
  // The real clock reads seconds directly.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  EXPECT_LE(std::abs(real_clock().raw_unix_secs() - ts.tv_sec), 2);
}

// Two threads on one CPU, running until they have had 100 and 200 ms of it:
// while one runs the other waits. A thread that only runs or waits spends
// the rest of its time, beside its own CPU time, waiting.
TEST(ThreadCpuWait, CountsTheTimeAnotherThreadHeldTheCpu) {
  using namespace std::chrono;
  if (!thread_cpu_wait()) GTEST_SKIP() << "the kernel keeps no scheduler statistics";
  cpu_set_t one;
  CPU_ZERO(&one);
  ASSERT_EQ(::sched_getaffinity(0, sizeof one, &one), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &one)) cpu++;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);

  const auto cpu_time = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
  };
  std::barrier start(2);
  nanoseconds waited[2]{}, elsewhere[2]{};
  const auto spin = [&](int i, milliseconds run) {
    EXPECT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    start.arrive_and_wait();
    const auto wall0 = steady_clock::now();
    const auto cpu0 = cpu_time();
    const auto before = thread_cpu_wait();
    while (cpu_time() - cpu0 < run) {}
    const auto after = thread_cpu_wait();
    elsewhere[i] = (steady_clock::now() - wall0) - (cpu_time() - cpu0);
    ASSERT_TRUE(before && after);
    waited[i] = *after - *before;
  };
  std::thread a(spin, 0, 100ms), b(spin, 1, 200ms);
  a.join();
  b.join();
  EXPECT_GE(waited[0] + waited[1], 50ms);
  // Never more than the time off the CPU; it may be less, by what the
  // machine's own host took from it (a virtual CPU's stolen time).
  for (int i : {0, 1}) {
    EXPECT_GE(waited[i].count(), 0) << i;
    EXPECT_LE(waited[i], elsewhere[i] + 10ms)
        << i << ": waited " << waited[i].count() << " ns, off the CPU " << elsewhere[i].count() << " ns";
  }
}

}  // namespace
}  // namespace brolt
