// All waiting and time stamps go through a Clock, so tests advance time
// instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"

namespace brolt {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The kernel's boot-time clock, which setting the wall clock never moves
// (suspend included), and which boot it counts from.
struct BootReading {
  std::string id;
  int64_t secs = 0;  // since that boot
  bool operator==(const BootReading&) const = default;
};

// The wall-clock range that WallTime (nanoseconds since 1970 in 64 bits,
// up to 2262-04-11) holds with a year to spare for cycle arithmetic. A clock
// outside it is never wrapped: calendar work refuses it.
inline constexpr int64_t kLatestCalendarUnixSecs =
    std::chrono::duration_cast<std::chrono::seconds>(WallTime::max().time_since_epoch()).count() - 366 * 86400;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime mono() = 0;
  // Clamped to 1970 .. kLatestCalendarUnixSecs.
  virtual WallTime wall() = 0;
  virtual void sleep(std::chrono::nanoseconds d) = 0;
  // Whole Unix seconds as the clock reads them, before 1970 or past WallTime's
  // end included. By default those of wall().
  virtual int64_t raw_unix_secs();
  // True when the kernel reports the wall clock synchronized to a time
  // source: a date it gives then is no one's typing error. False by default.
  virtual bool synchronized() { return false; }
  // How long this boot has run, to measure what the wall clock claims
  // against; none when the kernel does not say.
  virtual std::optional<BootReading> boot() { return std::nullopt; }

  // Whole Unix seconds, clamped: before 1970 counts as 0, never wrapped.
  int64_t unix_secs();
  // Unix seconds for date and billing-cycle work; the error names a clock
  // outside what the date types hold.
  Result<int64_t> calendar_unix_secs();
};

class RealClock final : public Clock {
 public:
  MonoTime mono() override { return MonoClock::now(); }
  WallTime wall() override;
  void sleep(std::chrono::nanoseconds d) override;
  int64_t raw_unix_secs() override;
  bool synchronized() override;
  std::optional<BootReading> boot() override;
};

// A clock that moves only when told; sleep() advances it. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unix_start = 1'750'000'000);
  MonoTime mono() override;
  WallTime wall() override;
  void sleep(std::chrono::nanoseconds d) override { advance(d); }
  int64_t raw_unix_secs() override;
  bool synchronized() override;
  // Counts from construction or the last reboot(), with advance().
  std::optional<BootReading> boot() override;

  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime t);  // moves the wall clock only
  // Any reading, also before 1970 or past 2262.
  void set_unix(int64_t secs);
  // Unsynchronized until told otherwise.
  void set_synchronized(bool synced);
  // A new boot, its clock at 0; the wall clock is left as it is.
  void reboot();
  // How many times set_wall or set_unix was called: what the system reports
  // as the clock being set.
  uint64_t settings();

 private:
  std::mutex mu_;
  MonoTime mono_;
  bool synchronized_ = false;
  int boots_ = 1;
  uint64_t settings_ = 0;
  MonoTime boot_start_;
  int64_t wall_secs_ = 0;
  int64_t wall_nanos_ = 0;  // 0 .. 999999999 past wall_secs_
};

Clock& real_clock();

// Whole seconds from `since` to `now`, never negative.
int64_t whole_seconds_between(MonoTime since, MonoTime now);

// How long the calling thread has waited, ready to run, for a CPU other
// programs held, by the kernel's scheduler statistics; nullopt where the
// kernel keeps none.
std::optional<std::chrono::nanoseconds> thread_cpu_wait();

}  // namespace brolt
