// When the wall clock is set (by hand, by a time service's step, on a resume)
// rather than only running or slewed: the system says so as it happens, and
// retention takes its pass then instead of at the next hourly one, so a date
// set before a shutdown is seen as set while the machine ran. Windows sends
// WM_TIMECHANGE to top-level windows; Linux cancels a realtime timer armed
// with TFD_TIMER_CANCEL_ON_SET.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace brolt {

class ClockChanges {
 public:
  virtual ~ClockChanges() = default;
  // True when the clock was set since the last call (once for several).
  // Never blocks.
  virtual bool take() = 0;
  // Why settings cannot be reported, when they cannot: take() then never
  // reports one.
  virtual std::optional<std::string> unavailable() const { return std::nullopt; }
};

// The system's. One that never reports when the system cannot say (the
// timer could not be made): retention then keeps its hourly passes.
std::unique_ptr<ClockChanges> system_clock_changes();

}  // namespace brolt
