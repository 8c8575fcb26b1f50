// Desktop notifications (toasts). The Qt shell supplies the real one; without
// a shell (or a notification service) there is none and nothing is shown.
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

}  // namespace brolt
