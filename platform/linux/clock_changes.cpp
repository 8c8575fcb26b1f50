#include "platform/clock_changes.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace brolt {
namespace {

// A realtime timer due at the end of time: the kernel cancels it, and its
// read fails with ECANCELED, whenever the clock is set. Reading it after a
// cancel and arming it again is what clears that state; the pass that
// follows reads the clock after that, so a setting in between is not lost.
class TimerfdClockChanges final : public ClockChanges {
 public:
  TimerfdClockChanges() : fd_(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (fd_ < 0) {
      why_ = fmt::format("timerfd_create: {}", std::strerror(errno));
    } else if (!arm()) {
      why_ = fmt::format("timerfd_settime: {}", std::strerror(errno));
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TimerfdClockChanges() override {
    if (fd_ >= 0) ::close(fd_);
  }
  TimerfdClockChanges(const TimerfdClockChanges&) = delete;
  TimerfdClockChanges& operator=(const TimerfdClockChanges&) = delete;

  bool take() override {
    if (fd_ < 0) return false;
    uint64_t expirations = 0;
    const ssize_t n = ::read(fd_, &expirations, sizeof expirations);
    if (n < 0 && errno == EAGAIN) return false;
    // Cancelled by a setting, or due: the clock was set to the end of time.
    (void)arm();
    return true;
  }
  std::optional<std::string> unavailable() const override { return why_; }

 private:
  bool arm() {
    itimerspec when{};
    when.it_value.tv_sec = INT64_MAX / 2;  // far past any date a clock is set to
    return ::timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) == 0;
  }
  int fd_;
  std::optional<std::string> why_;
};

}  // namespace

std::unique_ptr<ClockChanges> system_clock_changes() { return std::make_unique<TimerfdClockChanges>(); }

}  // namespace brolt
