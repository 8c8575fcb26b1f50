// What a command body may ask of the running program itself (its windows,
// events, restart). The Qt shell implements it; desktop/core and tests only
// see this interface, and a body must cope with a null handle (harness, tests).
#pragma once

#include "platform/notifier.h"

namespace brolt {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Where the program's notifications go.
  virtual Notifier* notifier() { return &system_notifier(); }
};

}  // namespace brolt
