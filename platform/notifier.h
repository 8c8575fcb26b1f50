// Desktop notifications (toasts). The system's goes to the desktop's
// notification service; commands reach it through the shell's application
// handle, so without a shell nothing is shown.
#pragma once

#include <string>

#include "common/result.h"

namespace brolt {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; the error text says why it could not be shown.
  virtual Status show(const std::string& title, const std::string& body) = 0;
};

Notifier& system_notifier();

}  // namespace brolt
