/*
 * Reads time from the kernel for real use and from settable counters for tests, behind the one
 * Clock interface. Wall time passes through clamped_wall, while raw_unix_secs keeps the reading as
 * it is, so that calendar_unix_secs can refuse a clock that wall() would have clamped. FakeClock
 * guards its state with one non-recursive mutex that its methods take themselves, so none may call
 * another while holding it.
 */
#include "common/clock.h"

#include <fcntl.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace brolt {
namespace {

// The range is checked before the sum: a second count too large for 64-bit nanoseconds would
// overflow when converted.
WallTime clamped_wall(int64_t secs, int64_t nanos) {
  if (secs < 0) return WallTime{};
  if (secs > kLatestCalendarUnixSecs) return WallTime{std::chrono::seconds(kLatestCalendarUnixSecs)};
  return WallTime{std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)};
}

}  // namespace

// Derived from wall(), so it shows only what wall() lets through; a clock whose reading can lie
// outside that range has to override it.
int64_t Clock::raw_unix_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(wall().time_since_epoch()).count();
}

int64_t Clock::unix_secs() { return std::clamp<int64_t>(raw_unix_secs(), 0, kLatestCalendarUnixSecs); }

Result<int64_t> Clock::calendar_unix_secs() {
  const int64_t raw = raw_unix_secs();
  // The last year in the message is a division by the mean calendar year: 9191749636 / 31556952
  // gives 291, so it reads 2261.
  if (raw < 0 || raw > kLatestCalendarUnixSecs)
    return fail(
        fmt::format("the system clock reads {} seconds from 1970, outside the dates this program keeps "
                    "(1970 to {}); nothing is computed from it",
                    raw, 1970 + kLatestCalendarUnixSecs / 31'556'952));
  return raw;
}

WallTime RealClock::wall() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return clamped_wall(ts.tv_sec, ts.tv_nsec);
}

int64_t RealClock::raw_unix_secs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

bool RealClock::synchronized() {
  // Modes 0 only reads. Setting the time by hand marks the clock
  // unsynchronized until a time service has checked it again.
  timex tx{};
  const int state = ::ntp_adjtime(&tx);
  // A failed call counts as not synchronized.
  return state != -1 && state != TIME_ERROR && !(tx.status & STA_UNSYNC);
}

std::optional<BootReading> RealClock::boot() {
  // Fixed for the life of the boot, so read once.
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    return line;
  }();
  timespec ts{};
  // The id is kept even when reading it failed, so an empty one gives no reading for the rest of
  // the process.
  if (id.empty() || ::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::nullopt;
  return BootReading{id, ts.tv_sec};
}

void RealClock::sleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

std::optional<std::chrono::nanoseconds> thread_cpu_wait() {
  // "<ns on a CPU> <ns waiting for one> <timeslices>"
  const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Three 64-bit numbers of up to 20 digits with their separators take at most 63 bytes.
  char buf[96];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const char* end = buf + n;
  // From "1200 3400 5" the first space leads to 3400, where parsing stops at the next space. The
  // buffer has no terminator, so `end` bounds both steps.
  const char* field = std::find(static_cast<const char*>(buf), end, ' ');
  int64_t waited = 0;
  if (field == end || std::from_chars(field + 1, end, waited).ec != std::errc{} || waited < 0) return std::nullopt;
  return std::chrono::nanoseconds(waited);
}

// boot_start_ copies mono_, which works because mono_ is declared before it in the class.
FakeClock::FakeClock(int64_t unix_start)
    : mono_(MonoTime{} + std::chrono::hours(1000)), boot_start_(mono_), wall_secs_(unix_start) {}

MonoTime FakeClock::mono() {
  std::lock_guard lock(mu_);
  return mono_;
}

WallTime FakeClock::wall() {
  std::lock_guard lock(mu_);
  return clamped_wall(wall_secs_, wall_nanos_);
}

int64_t FakeClock::raw_unix_secs() {
  std::lock_guard lock(mu_);
  return wall_secs_;
}

bool FakeClock::synchronized() {
  std::lock_guard lock(mu_);
  return synchronized_;
}

void FakeClock::set_synchronized(bool synced) {
  std::lock_guard lock(mu_);
  synchronized_ = synced;
}

std::optional<BootReading> FakeClock::boot() {
  std::lock_guard lock(mu_);
  return BootReading{fmt::format("fake-boot-{}", boots_),
                     std::chrono::duration_cast<std::chrono::seconds>(mono_ - boot_start_).count()};
}

// The monotonic clock runs on; only the boot id and the point boot() counts from change.
void FakeClock::reboot() {
  std::lock_guard lock(mu_);
  boots_++;
  boot_start_ = mono_;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  mono_ += std::chrono::duration_cast<MonoClock::duration>(d);
  // Division truncates toward zero, so going back needs a borrow: from 0.2 s, advancing by -0.5 s
  // leaves -300000000 ns, which becomes 700000000 with one second less.
  const int64_t total = wall_nanos_ + d.count();
  wall_secs_ += total / 1'000'000'000;
  wall_nanos_ = total % 1'000'000'000;
  if (wall_nanos_ < 0) {
    wall_nanos_ += 1'000'000'000;
    wall_secs_ -= 1;
  }
}

void FakeClock::set_wall(WallTime t) {
  const int64_t ns = t.time_since_epoch().count();
  std::lock_guard lock(mu_);
  settings_++;
  wall_secs_ = ns / 1'000'000'000;
  wall_nanos_ = ns % 1'000'000'000;
  if (wall_nanos_ < 0) {
    wall_nanos_ += 1'000'000'000;
    wall_secs_ -= 1;
  }
}

// Stored unclamped: raw_unix_secs returns it as given, while wall() clamps it.
void FakeClock::set_unix(int64_t secs) {
  std::lock_guard lock(mu_);
  wall_secs_ = secs;
  wall_nanos_ = 0;
  settings_++;
}

uint64_t FakeClock::settings() {
  std::lock_guard lock(mu_);
  return settings_;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

// Part seconds are dropped: 1.9 s apart gives 1.
int64_t whole_seconds_between(MonoTime since, MonoTime now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

}  // namespace brolt
