#include "common/clock.h"

#include <thread>

namespace brolt {

int64_t Clock::unix_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

std::tm Clock::local_tm() {
  std::time_t t = std::chrono::system_clock::to_time_t(wall());
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

void RealClock::sleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

FakeClock::FakeClock(int64_t unix_start)
    : mono_(MonoTime{} + std::chrono::hours(1000)), wall_(WallTime{std::chrono::seconds(unix_start)}) {}

MonoTime FakeClock::mono() {
  std::lock_guard lock(mu_);
  return mono_;
}

WallTime FakeClock::wall() {
  std::lock_guard lock(mu_);
  return wall_;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  mono_ += std::chrono::duration_cast<MonoClock::duration>(d);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void FakeClock::set_wall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

int64_t whole_seconds_between(MonoTime since, MonoTime now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

}  // namespace brolt
