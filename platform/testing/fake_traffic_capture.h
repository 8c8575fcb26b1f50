// A capture backend driven by the test: it starts or fails as told, and
// emit() delivers an event to the sink while the capture runs.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/traffic_capture.h"

namespace brolt {

class FakeCaptureBackend final : public CaptureBackend {
 public:
  explicit FakeCaptureBackend(std::string name = "fake", std::optional<CaptureError> failure = std::nullopt)
      : name_(std::move(name)), failure_(std::move(failure)) {}

  std::string name() const override { return name_; }

  std::expected<std::unique_ptr<TrafficCapture>, CaptureError> start(TrafficSink sink, CaptureNotice) override {
    ++starts;
    if (failure_) return std::unexpected(*failure_);
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
    running_ = true;
    return std::make_unique<Handle>(*this);
  }

  // False when the capture is not running (never started, or stopped).
  bool emit(const TrafficEvent& event) {
    std::lock_guard lock(mu_);
    if (!running_) return false;
    sink_(event);
    return true;
  }
  bool running() {
    std::lock_guard lock(mu_);
    return running_;
  }

  int starts = 0;

 private:
  struct Handle final : TrafficCapture {
    explicit Handle(FakeCaptureBackend& b) : backend(b) {}
    void stop() override {
      std::lock_guard lock(backend.mu_);
      backend.running_ = false;
    }
    FakeCaptureBackend& backend;
  };

  std::string name_;
  std::optional<CaptureError> failure_;
  std::mutex mu_;
  TrafficSink sink_;
  bool running_ = false;
};

}  // namespace brolt
