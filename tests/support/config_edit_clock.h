// Runs the settings edits' wait for an unusable config.json on a test's clock
// for one scope, and on the real one again after it, however the test ends.
#pragma once

#include "common/clock.h"
#include "desktop/core/settings/settings_file.h"

namespace brolt::test {

class ConfigEditClock {
 public:
  explicit ConfigEditClock(Clock& clock) { set_config_edit_clock(&clock); }
  ~ConfigEditClock() { set_config_edit_clock(nullptr); }
  ConfigEditClock(const ConfigEditClock&) = delete;
  ConfigEditClock& operator=(const ConfigEditClock&) = delete;
};

}  // namespace brolt::test
