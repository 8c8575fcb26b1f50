// What a command body may ask of the running program itself (its windows,
// events, restart). The Qt shell implements it; desktop/core and tests only
// see this interface, and a body must cope with a null handle (harness, tests).
#pragma once

namespace brolt {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
};

}  // namespace brolt
