// All waiting and time stamps go through a Clock, so tests advance time
// instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace brolt {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime mono() = 0;
  virtual WallTime wall() = 0;
  virtual void sleep(std::chrono::nanoseconds d) = 0;

  // Whole Unix seconds; a clock that reads before 1970 counts as 0.
  int64_t unix_secs();
  // Broken-down local time (the process's time zone) of wall().
  std::tm local_tm();
};

class RealClock final : public Clock {
 public:
  MonoTime mono() override { return MonoClock::now(); }
  WallTime wall() override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::nanoseconds d) override;
};

// A clock that moves only when told; sleep() advances it. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unix_start = 1'750'000'000);
  MonoTime mono() override;
  WallTime wall() override;
  void sleep(std::chrono::nanoseconds d) override { advance(d); }

  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime t);  // moves the wall clock only
  void set_unix(int64_t secs) { set_wall(WallTime{std::chrono::seconds(secs)}); }

 private:
  std::mutex mu_;
  MonoTime mono_;
  WallTime wall_;
};

Clock& real_clock();

// Whole seconds from `since` to `now`, never negative.
int64_t whole_seconds_between(MonoTime since, MonoTime now);

}  // namespace brolt
