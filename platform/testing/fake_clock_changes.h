// Reports each setting of a FakeClock as the system reports a setting of
// the real one.
#pragma once

#include "common/clock.h"
#include "platform/clock_changes.h"

namespace brolt {

class FakeClockChanges final : public ClockChanges {
 public:
  explicit FakeClockChanges(FakeClock& clock) : clock_(clock), seen_(clock.settings()) {}
  bool take() override {
    const uint64_t now = clock_.settings();
    const bool changed = now != seen_;
    seen_ = now;
    return changed;
  }

 private:
  FakeClock& clock_;
  uint64_t seen_;
};

}  // namespace brolt
