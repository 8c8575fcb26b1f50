// A Notifier that records what it was asked to show, and can be told to fail.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/notifier.h"

namespace brolt::test {

class RecordingNotifier final : public Notifier {
 public:
  Status show(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu_);
    shown_.emplace_back(title, body);
    if (!failure_.empty()) return fail(failure_);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  void fail_with(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
  std::string failure_;
};

}  // namespace brolt::test
