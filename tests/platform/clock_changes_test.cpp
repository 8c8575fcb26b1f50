#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include "platform/clock_changes.h"

namespace brolt {
namespace {

// Sets the wall clock to what it reads: the kernel reports it like any
// setting, and the clock moves by the microseconds between the two calls.
bool set_clock_to_itself() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ::clock_settime(CLOCK_REALTIME, &now) == 0;
}

// Waits for the report the kernel makes as part of the setting.
bool reported(ClockChanges& changes) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!changes.take()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Setting the machine's clock, even to itself, clears the time service's
// state and fires every clock-set timer on the machine: only when asked.
TEST(ClockChanges, TheKernelReportsEachSettingOnce) {
  auto changes = system_clock_changes();
  EXPECT_EQ(changes->unavailable(), std::nullopt);
  (void)changes->take();
  EXPECT_FALSE(changes->take());
  const char* asked = std::getenv("BROLT_TEST_SET_CLOCK");
  if (!asked || std::string_view(asked) != "1")
    GTEST_SKIP() << "sets the machine's clock: BROLT_TEST_SET_CLOCK=1 runs it";
  if (!set_clock_to_itself()) GTEST_SKIP() << "the clock cannot be set here: " << std::strerror(errno);
  EXPECT_TRUE(reported(*changes));
  EXPECT_FALSE(changes->take());
  // Taken again after a report: the next setting is reported too.
  ASSERT_TRUE(set_clock_to_itself());
  EXPECT_TRUE(reported(*changes));
  EXPECT_FALSE(changes->take());
}

}  // namespace
}  // namespace brolt
